// The build version, stamped by the build from the source tree's git revision.
#pragma once

namespace lorwick::app {
extern const char* const kBuildVersion;
}
