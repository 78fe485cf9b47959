// Names of this process's threads as the system reports them
// (/proc/self/task/*/comm), for tests of named pools and threads.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

namespace torvex::test {

inline std::multiset<std::string> system_thread_names() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

}  // namespace torvex::test
