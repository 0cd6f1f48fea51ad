#include <cstdio>

#include "common/app_paths.hpp"

int main() {
    const auto& paths = hearth::common::app_paths();
    std::printf("%s\n", paths.display_name.c_str());
    return 0;
}
