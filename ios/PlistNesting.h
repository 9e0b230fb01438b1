#pragma once
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>

namespace zv {

// How deeply a property list nests its arrays and dictionaries, and the bound this process keeps
// on it. The libplist we build with (2.2) walks a tree by recursion when it frees, copies or
// writes it and when it reads a binary list, one call per level, with no limit of its own; and
// libimobiledevice reads whatever length a device announces (up to 4 GiB) and parses it. A device
// or package that sends arrays nested a few hundred thousand deep would overflow the reading
// thread's stack. So every property list read in this process, by the device library or by us,
// passes here first: this file defines plist_from_xml and plist_from_bin, which the dynamic linker
// binds in place of libplist's, and which refuse (no tree, as for any unreadable list) a list
// nested deeper than kMostLevels. A binary list is measured on its bytes before it is parsed; an
// XML list is parsed first (that parser keeps its own stack, not the thread's), then measured and,
// when too deep, taken apart one level at a time.
class PlistNesting {
  public:
    // Levels of arrays and dictionaries a list may nest (the outermost counts as 1). Lists from
    // devices and packages nest a handful of levels; the same bound as later libplist releases.
    static constexpr int kMostLevels = 512;

    // The nesting of a binary list's object graph, counted on the bytes; stops counting above
    // `stopAbove`. -1 for bytes whose objects refer in a circle (the parser refuses those).
    // Bytes that are no readable binary list give 0.
    static int64_t binaryDepth(const char* bytes, size_t length, int64_t stopAbove = kMostLevels);
    // The nesting of a parsed tree, without recursion; stops counting above `stopAbove`.
    static int64_t treeDepth(plist_t node, int64_t stopAbove = kMostLevels);
    // Frees a tree of any depth without recursion.
    static void freeTree(plist_t node);

    // How many lists were refused as too deep on the calling thread so far: a caller that got no
    // value compares it before and after to tell a refused list from a missing one.
    static uint64_t refusedOnThisThread();
    // Whether the process reads lists through these checks (the dynamic linker took our
    // definitions); false would mean a build that links libplist in a way that bypasses them.
    static bool guardsActive();
};

}  // namespace zv
