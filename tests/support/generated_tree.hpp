// Trees of any shape made cheaply, as a container's log folder or the service user may leave
// them: a chain of folders with files at each level and at the bottom. Plain system calls,
// so the fake podman links it without the test framework.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace hearth::test {

struct GeneratedTree {
    std::int64_t depth = 0;        // folders, each inside the one before
    std::int64_t files = 0;        // empty files at the bottom of the chain
    std::int64_t level_files = 0;  // empty files in each folder of the chain
    std::int64_t name_length = 1;  // bytes of every name
};

// Makes the tree inside the existing folder `dir` through descriptors, two at a time, so any
// depth costs the same few. Folder names repeat 'd'; file names are their number filled up
// with 'f'. "" when done, else what failed.
std::string make_generated_tree(const std::filesystem::path& dir, const GeneratedTree& tree);

}  // namespace hearth::test
