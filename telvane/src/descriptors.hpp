// The network transport reaches this concern of the platform layer here.
#pragma once

#include "platform/descriptors.hpp"
