// The joining modes' setup: the setup line read strictly, then the profile created (or an
// identical earlier setup confirmed) by first setup.
#pragma once

#include <memory>

#include "cmd/halvesk/joining_setup.h"

namespace velmora::halvesk {

std::unique_ptr<JoiningSetups> firstSetups();

}  // namespace velmora::halvesk
