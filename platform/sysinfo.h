#pragma once

namespace vesmer::platform {

// The operating system and architecture this build runs on, as the status
// document and the upgrade check name them ("linux", "x86_64").
const char* PlatformOS();
const char* PlatformArch();

}  // namespace vesmer::platform
