#include "ios/PlistNesting.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SystemLog.h"

namespace zv {

namespace {

thread_local uint64_t tRefused = 0;

uint64_t bigEndian(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

bool isContainer(plist_t node) {
    plist_type t = plist_get_node_type(node);
    return t == PLIST_ARRAY || t == PLIST_DICT;
}

// Levels of plist_free's recursion that any thread of this process can take (a few hundred
// bytes a level against stacks of at least 512 KiB).
constexpr int64_t kFreeInPlaceLevels = 1024;
// Stack given to the thread that frees a deeper tree, per level (plist_free takes well under
// a hundred bytes a level).
constexpr size_t kFreeStackPerLevel = 512;

void* freeOnThread(void* node) {
    plist_free(static_cast<plist_t>(node));
    return nullptr;
}

void refuse(const char* format, size_t length, int64_t depth) {
    tRefused++;
    SystemLog::logf("a property list (%s, %zu bytes) was refused: it nests %s levels deep, more than %d", format,
                    length, depth < 0 ? "in a circle, infinitely" : std::to_string(depth).c_str(),
                    PlistNesting::kMostLevels);
}

using FromXml = void (*)(const char*, uint32_t, plist_t*);
using FromBin = void (*)(const char*, uint32_t, plist_t*);

template <typename F>
F libraryFunction(const char* name) {
    // The next definition after this executable's own: libplist's.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

int64_t PlistNesting::binaryDepth(const char* data, size_t length, int64_t stopAbove) {
    // Laid out as libplist reads it: "bplist00", the objects, the offset table, and a 32-byte
    // trailer (6 unused bytes, offset size, reference size, object count, root object, table
    // offset). Bytes the parser refuses by themselves count 0; anything this walk cannot be sure
    // of counts as too deep.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const int64_t unsure = stopAbove + 1;
    if (!bytes || length < 8 + 32 || std::memcmp(bytes, "bplist00", 8) != 0) return 0;
    const unsigned char* trailer = bytes + length - 32;
    const size_t offsetSize = trailer[6];
    const size_t refSize = trailer[7];
    const uint64_t count = bigEndian(trailer + 8, 8);
    const uint64_t root = bigEndian(trailer + 16, 8);
    const uint64_t tableOffset = bigEndian(trailer + 24, 8);
    const size_t dataEnd = length - 32;
    if (count == 0 || offsetSize == 0 || refSize == 0 || root >= count || tableOffset < 8 || tableOffset >= dataEnd)
        return 0;
    if (offsetSize > 8 || refSize > 8) return unsure;
    if (count > (dataEnd - tableOffset) / offsetSize) return 0;

    struct Object {
        size_t refs = 0;   // where its references begin
        uint64_t n = 0;    // how many references
        bool container = false;
    };
    // The references of object i, as the parser would follow them; none for leaves and for
    // containers the parser refuses before following any.
    auto objectAt = [&](uint64_t i, Object* o) -> bool {
        const uint64_t offset = bigEndian(bytes + tableOffset + i * offsetSize, offsetSize);
        if (offset < 8 || offset >= tableOffset) return true;  // refused by the parser
        size_t p = static_cast<size_t>(offset);
        const unsigned type = bytes[p] & 0xF0;
        uint64_t size = bytes[p] & 0x0F;
        p++;
        if (type != 0xA0 && type != 0xC0 && type != 0xD0) return true;  // a leaf
        if (size == 0x0F) {
            if (p >= tableOffset || (bytes[p] & 0xF0) != 0x10) return true;  // refused
            const size_t sizeBytes = size_t(1) << (bytes[p] & 0x0F);
            if (sizeBytes > 8) return false;
            p++;
            if (p + sizeBytes > tableOffset) return true;
            size = bigEndian(bytes + p, sizeBytes);
            p += sizeBytes;
        }
        // The parser follows each reference before it checks the next one: those that lie
        // before the offset table are followed.
        const uint64_t refs = type == 0xD0 && size <= UINT64_MAX / 2 ? size * 2 : size;
        o->container = true;
        o->refs = p;
        o->n = std::min<uint64_t>(refs, (tableOffset - p) / refSize);
        return true;
    };

    // Depth-first over the object graph with an explicit stack; a shared object is measured once
    // (the parser copies it wherever it is referred to, at the same depth below it).
    std::vector<uint32_t> depth(count, 0);
    std::vector<uint8_t> state(count, 0);  // 0 unseen, 1 on the path, 2 measured
    struct Frame {
        uint64_t object;
        Object o;
        uint64_t next = 0;
        uint32_t deepest = 0;
    };
    std::vector<Frame> path;
    auto enter = [&](uint64_t i) -> int {
        Object o;
        if (!objectAt(i, &o)) return -2;
        if (!o.container) {
            state[i] = 2;
            depth[i] = 0;
            return 0;
        }
        state[i] = 1;
        path.push_back({i, o});
        return static_cast<int64_t>(path.size()) > stopAbove ? -3 : 1;
    };
    int entered = enter(root);
    if (entered == -2 || entered == -3) return unsure;
    int64_t result = depth[root];
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == f.o.n) {
            const uint32_t d = f.deepest + 1;
            depth[f.object] = d;
            state[f.object] = 2;
            if (d > stopAbove) return unsure;
            path.pop_back();
            if (!path.empty()) path.back().deepest = std::max(path.back().deepest, d);
            else result = d;
            continue;
        }
        const uint64_t child = bigEndian(bytes + f.o.refs + f.next * refSize, refSize);
        f.next++;
        if (child >= count) continue;  // refused by the parser
        if (state[child] == 1) return -1;
        if (state[child] == 2) {
            f.deepest = std::max(f.deepest, depth[child]);
            continue;
        }
        entered = enter(child);
        if (entered == -2 || entered == -3) return unsure;
    }
    return result;
}

int64_t PlistNesting::treeDepth(plist_t node, int64_t stopAbove) {
    if (!node || !isContainer(node)) return 0;
    struct Frame {
        plist_t node;
        void* iter;
        bool dict;
    };
    std::vector<Frame> path;
    auto enter = [&](plist_t n) {
        Frame f{n, nullptr, plist_get_node_type(n) == PLIST_DICT};
        if (f.dict)
            plist_dict_new_iter(n, &f.iter);
        else
            plist_array_new_iter(n, &f.iter);
        path.push_back(f);
    };
    enter(node);
    int64_t deepest = 1;
    while (!path.empty()) {
        Frame& f = path.back();
        plist_t child = nullptr;
        if (f.dict)
            plist_dict_next_item(f.node, f.iter, nullptr, &child);
        else
            plist_array_next_item(f.node, f.iter, &child);
        if (!child) {
            free(f.iter);
            path.pop_back();
            continue;
        }
        if (!isContainer(child)) continue;
        enter(child);
        deepest = std::max<int64_t>(deepest, static_cast<int64_t>(path.size()));
        if (deepest > stopAbove) break;
    }
    for (Frame& f : path) free(f.iter);
    return deepest;
}

void PlistNesting::freeTree(plist_t node) {
    if (!node) return;
    const int64_t depth = treeDepth(node, INT64_MAX);
    if (depth <= kFreeInPlaceLevels) {
        plist_free(node);
        return;
    }
    // plist_free recurses once a level: it runs on a thread whose stack holds them all. The
    // stack is reserved, and only the part the recursion touches is ever used.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(depth) * kFreeStackPerLevel + (1u << 20));
    pthread_t thread;
    if (pthread_create(&thread, &attr, &freeOnThread, node) == 0) {
        pthread_join(thread, nullptr);
    } else {
        SystemLog::logf("a property list %lld levels deep could not be freed and is kept",
                        static_cast<long long>(depth));
    }
    pthread_attr_destroy(&attr);
}

uint64_t PlistNesting::refusedOnThisThread() { return tRefused; }

}  // namespace zv

// The dynamic linker binds every caller in the process (libimobiledevice, libusbmuxd and this
// project) to these definitions rather than to libplist's.
extern "C" {

void plist_from_xml(const char* xml, uint32_t length, plist_t* plist) {
    static const auto real = zv::libraryFunction<zv::FromXml>("plist_from_xml");
    if (plist) *plist = nullptr;
    if (!real || !plist) return;
    real(xml, length, plist);
    // libplist 2.2 reads XML with a stack of its own; the tree it made is measured.
    const int64_t depth = zv::PlistNesting::treeDepth(*plist, zv::PlistNesting::kMostLevels);
    if (depth > zv::PlistNesting::kMostLevels) {
        zv::PlistNesting::freeTree(*plist);
        *plist = nullptr;
        zv::refuse("XML", length, depth);
    }
}

void plist_from_bin(const char* bin, uint32_t length, plist_t* plist) {
    static const auto real = zv::libraryFunction<zv::FromBin>("plist_from_bin");
    if (plist) *plist = nullptr;
    if (!real || !plist) return;
    const int64_t depth = zv::PlistNesting::binaryDepth(bin, length, zv::PlistNesting::kMostLevels);
    if (depth < 0 || depth > zv::PlistNesting::kMostLevels) {
        zv::refuse("binary", length, depth);
        return;
    }
    real(bin, length, plist);
}

}  // extern "C"

namespace zv {

bool PlistNesting::guardsActive() {
    return dlsym(RTLD_DEFAULT, "plist_from_xml") == reinterpret_cast<void*>(&::plist_from_xml) &&
           dlsym(RTLD_DEFAULT, "plist_from_bin") == reinterpret_cast<void*>(&::plist_from_bin);
}

}  // namespace zv
