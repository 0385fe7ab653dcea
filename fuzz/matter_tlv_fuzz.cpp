// Fuzz target "matter_tlv": arbitrary bytes through the Matter TLV reader, every element read
// as its type allows, containers entered and left at random (the input's first byte picks),
// and every complete element copied by the writer. A read must stay inside the input, a
// string's bytes must lie inside it, and a copy read back and copied again must not change.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <matter/tlv/tlv.h>

using namespace chip;
using namespace chip::TLV;

namespace {

// The reader runs alone (no firmware runtime): a finding is reported and kept here.
[[noreturn]] void fuzz_fail(const char* reason) {
    fprintf(stderr, "==== fuzz finding: %s\n", reason);
    abort();
}

const uint8_t* g_begin = nullptr;
size_t g_size = 0;

void check_value(const TLVReader& r) {
    uint64_t u;
    int64_t i;
    bool b;
    double d;
    (void)r.Get(u);
    (void)r.Get(i);
    (void)r.Get(b);
    (void)r.Get(d);
    const uint8_t* p = nullptr;
    if (r.GetDataPtr(p) == CHIP_NO_ERROR && r.GetLength() != 0) {
        if (p < g_begin || p + r.GetLength() > g_begin + g_size) fuzz_fail("a string's bytes lie outside the input");
        uint8_t copy[64];
        (void)r.GetBytes(copy, sizeof copy);
    }
    if (r.GetLengthRead() > g_size) fuzz_fail("the reader went past the input");
}

// Walks the current container; `choices` steers whether containers are entered.
void walk(TLVReader& r, uint32_t& choices, int depth) {
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        check_value(r);
        const TLVType t = r.GetType();
        const bool container = t == kTLVType_Structure || t == kTLVType_Array || t == kTLVType_List;
        choices = choices * 1103515245u + 12345u;
        if (container && (choices >> 16) % 4 != 0) {
            TLVType outer;
            if (r.EnterContainer(outer) != CHIP_NO_ERROR) return;
            if (depth > kMaxContainerDepth) fuzz_fail("entered deeper than the reader allows");
            // Sometimes leave at once: ExitContainer must skip what is left.
            if ((choices >> 20) % 3 != 0) walk(r, choices, depth + 1);
            if (r.ExitContainer(outer) != CHIP_NO_ERROR) return;
        }
    }
    if (r.GetLengthRead() > g_size) fuzz_fail("the reader went past the input");
}

size_t copy_element(const uint8_t* data, size_t size, uint8_t* out, size_t room) {
    TLVReader r;
    r.Init(data, size);
    if (r.Next() != CHIP_NO_ERROR) return 0;
    TLVWriter w;
    w.Init(out, room);
    if (w.CopyElement(r.GetTag(), r) != CHIP_NO_ERROR || w.Finalize() != CHIP_NO_ERROR) return 0;
    return w.GetLengthWritten();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    g_begin = data + 1;
    g_size = size - 1;
    uint32_t choices = data[0];
    TLVReader r;
    r.Init(g_begin, g_size);
    walk(r, choices, 0);

    // The first element copied, then the copy copied: the second adds nothing.
    static uint8_t first[4096], second[4096];
    const size_t n = copy_element(g_begin, g_size, first, sizeof first);
    if (n != 0) {
        const size_t m = copy_element(first, n, second, sizeof second);
        if (m != n || memcmp(first, second, n) != 0) fuzz_fail("a copied element changed when copied again");
    }
    return 0;
}
