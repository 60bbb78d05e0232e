// The line session: admits one request line at a time by the operation table and carries it to
// the broker's request server over a private in-memory pipe that lives for that one exchange.
// A "dispatch" line keeps its pipe for the whole dispatch exchange, handing each intermediate
// reply to a callback that returns the next line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "security/broker/server.h"
#include "security/halvesk/session/context.h"

namespace velmora::halvesk {

inline constexpr std::size_t kMaxRequestLine = 262144;
inline constexpr std::size_t kMaxReplyLine = 524288;  // line feed included

struct SessionOptions {
    // How long each exchange may take on the session's end of its pipe, reads and writes alike.
    std::chrono::nanoseconds deadline = broker::kExchangeDeadline;
};

// Takes one intermediate reply (with its line feed) and returns the next request line.
using Next = std::function<Result<std::string>(std::string_view reply)>;

// Refusals: "halvesk_size", "halvesk_operation", "halvesk_closed", "halvesk_response",
// "halvesk_result_unknown" (the request may have been acted on), the strict reader's codes and
// the context's error.
class Session {
public:
    explicit Session(broker::Server& server, SessionOptions options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One request and its reply line, exactly as the broker wrote it. The line may carry its
    // final line feed.
    Result<std::string> Call(const Context& ctx, std::string_view line);
    // A "dispatch" request and the final reply of its exchange.
    Result<std::string> Dispatch(const Context& ctx, std::string_view line, const Next& next);
    // Waits for a running exchange; every later call is "halvesk_closed".
    void Close();
    // Waits until every broker task an exchange started has finished.
    void waitForBrokerTasks();

private:
    Result<std::string> exchange(const Context& ctx, std::string_view line, const Next* next);
    void startServe(std::shared_ptr<broker::Conn> end);

    struct Tasks {
        std::mutex mu;
        std::condition_variable cv;
        int running = 0;
    };

    std::mutex mu_;
    broker::Server& server_;
    SessionOptions options_;
    bool closed_ = false;
    std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace velmora::halvesk
