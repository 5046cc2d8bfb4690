// The protocol lives in the shared contract now, src/driver/device_protocol.h; this name stays
// only until code written against the old place has moved too.
#pragma once

#include "driver/device_protocol.h"
