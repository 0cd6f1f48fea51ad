#include <cstdio>

#include "common/app_paths.hpp"

int main() {
    const auto& paths = hearth::common::app_paths();
    std::printf("%s %s\n", paths.app_name.c_str(), std::string(hearth::common::VERSION).c_str());
    return 0;
}
