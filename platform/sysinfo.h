#pragma once

#include <cstddef>
#include <string>

namespace vesmer::platform {

// The operating system and architecture this build runs on, as the status
// document and the upgrade check name them ("linux", "x86_64").
const char* PlatformOS();
const char* PlatformArch();

// Raises the soft limit of open files to the hard limit, so a service can hold
// thousands of client connections; returns the soft limit now in force.
size_t RaiseOpenFileLimit();

// The memory this process may use, in bytes: the machine's, or its control
// group's limit when that is lower; 0 when neither can be read.
size_t UsableMemory();

// The lowest memory limit set on the control groups that `selfCgroup` (the
// text of /proc/self/cgroup) names, or on any group above them, under the
// control group file system at `mount` (/sys/fs/cgroup): memory.max of the
// unified hierarchy, memory.limit_in_bytes of the v1 memory controller.
// 0 when none is set or can be read.
size_t CgroupMemoryLimit(const std::string& selfCgroup, const std::string& mount);

}  // namespace vesmer::platform
