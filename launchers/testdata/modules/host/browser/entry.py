"""Test stand-in for the browser-automation runtime: reports what the launcher gave it.

"--exit N" ends with status N; anything else prints one JSON report on standard output.
"""
import importlib.util
import json
import os
import signal
import subprocess
import sys


def hexed(values):
    return [os.fsencode(v).hex() for v in values]


def child_variables():
    out = subprocess.run(["/usr/bin/env", "-0"], stdout=subprocess.PIPE, check=True).stdout
    return sorted(item.split(b"=", 1)[0].decode() for item in out.split(b"\0") if item)


def main():
    if sys.argv[1:2] == ["--exit"]:
        sys.exit(int(sys.argv[2]))
    flags = sys.flags
    report = {
        "module": sys.modules["__main__"].__spec__.name,
        "orig_argv": hexed(sys.orig_argv),
        "argv_tail": hexed(sys.argv[1:]),
        "variables": sorted(os.environ),
        "child_variables": child_variables(),
        "path": sys.path,
        "executable": sys.executable,
        "prefixes": [sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix],
        "flags": {
            "isolated": flags.isolated, "ignore_environment": flags.ignore_environment,
            "no_user_site": flags.no_user_site, "no_site": flags.no_site,
            "dont_write_bytecode": flags.dont_write_bytecode, "utf8_mode": flags.utf8_mode,
            "optimize": flags.optimize, "verbose": flags.verbose, "inspect": flags.inspect,
        },
        "warnoptions": sys.warnoptions,
        "loaded": sorted(m for m in ("site", "sitecustomize", "usercustomize", "planted")
                         if m in sys.modules),
        "planted_found": importlib.util.find_spec("planted") is not None,
        "sigpipe_ignored": signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN,
    }
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
