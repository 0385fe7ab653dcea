// VemoString. Runs on the firmware heap, which works before the scheduler starts;
// misuse is checked on a firmware thread, where the crash report reaches the log.
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <support/firmware_test.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/string.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Owns a VemoString for the length of a test.
class Str {
   public:
    // Each Str allocates its record on construction and frees it in the destructor unless release
    // has handed it away. Copying is deleted so that a record is never freed twice.
    Str() : s_(vemo_string_alloc()) {}
    explicit Str(const char* text) : s_(vemo_string_alloc_set_str(text)) {}
    ~Str() {
        if (s_) vemo_string_free(s_);
    }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;

    VemoString* get() const { return s_; }
    // Gives up ownership: afterwards the destructor frees nothing and the caller must call
    // vemo_string_free.
    VemoString* release() {
        VemoString* s = s_;
        s_ = nullptr;
        return s;
    }
    // Uses the size rather than the terminator, so embedded NUL bytes stay part of the
    // std::string.
    std::string text() const { return std::string(vemo_string_get_cstr(s_), vemo_string_size(s_)); }

   private:
    VemoString* s_;
};

// Heap bytes in use, counted as total minus free. The first call allocates and frees one string so
// the heap's own setup is done before any test takes its before value. The static makes that
// happen once per process.
size_t heap_in_use() {
    // The heap sets itself up (and allocates its own tables) on the first allocation.
    static const bool warm = [] {
        vemo_string_free(vemo_string_alloc());
        return true;
    }();
    (void)warm;
    return memmgr_get_total_heap() - memmgr_get_free_heap();
}

// Variadic front end for vemo_string_alloc_vprintf, which only takes a va_list.
VemoString* alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VemoString* s = vemo_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

TEST(VemoString, AllocatedEmpty) {
    Str s;
    EXPECT_EQ(vemo_string_size(s.get()), 0u);
    EXPECT_TRUE(vemo_string_empty(s.get()));
    EXPECT_STREQ(vemo_string_get_cstr(s.get()), "");
}

TEST(VemoString, CopiesAreIndependent) {
    Str a("hello world");
    // The copy gets its own heap buffer for the 11-byte text, so appending to a leaves the copy
    // alone.
    VemoString* copy = vemo_string_alloc_set(a.get());
    vemo_string_cat_str(a.get(), "!");
    EXPECT_STREQ(vemo_string_get_cstr(copy), "hello world");
    EXPECT_STREQ(vemo_string_get_cstr(a.get()), "hello world!");
    vemo_string_free(copy);
}

TEST(VemoString, SixCharactersNeedNoHeapBufferSevenDo) {
    const size_t before = heap_in_use();
    Str empty;
    // This is the heap cost of one empty record. A 6-byte text still fits the 7 inline bytes with
    // its terminator, so two strings cost two records.
    const size_t record = heap_in_use() - before;
    Str s("abcdef");
    EXPECT_EQ(heap_in_use() - before, 2 * record);  // the text is inside the record
    // 7 bytes need 8 with the terminator, more than the 7 inline bytes. reserve therefore moves
    // the text to a heap buffer of 8 + 4 = 12 bytes.
    vemo_string_push_back(s.get(), 'g');
    EXPECT_GT(heap_in_use() - before, 2 * record);  // now in a heap buffer
    EXPECT_EQ(s.text(), "abcdefg");
    EXPECT_EQ(vemo_string_size(s.get()), 7u);
    vemo_string_reset(s.get());  // releases the buffer
    EXPECT_EQ(heap_in_use() - before, 2 * record);
    EXPECT_TRUE(vemo_string_empty(s.get()));
}

TEST(VemoString, PushBackManyCharacters) {
    Str s;
    std::string expected;
    // Growing one byte at a time crosses the inline limit and then several heap growths of half
    // again, each of which keeps the text so far.
    for (int i = 0; i < 2000; i++) {
        const char c = (char)('a' + i % 26);
        vemo_string_push_back(s.get(), c);
        expected.push_back(c);
    }
    EXPECT_EQ(s.text(), expected);
    EXPECT_EQ(std::strlen(vemo_string_get_cstr(s.get())), 2000u);
}

TEST(VemoString, SetAndCat) {
    Str s;
    vemo_string_set_str(s.get(), "first");
    EXPECT_EQ(s.text(), "first");
    Str other(" second part");
    vemo_string_cat(s.get(), other.get());
    EXPECT_EQ(s.text(), "first second part");
    vemo_string_cat_str(s.get(), "");
    EXPECT_EQ(s.text(), "first second part");
    vemo_string_set(s.get(), other.get());
    EXPECT_EQ(s.text(), " second part");
    // Setting a string from itself returns early and leaves the text as it was.
    vemo_string_set(s.get(), s.get());
    EXPECT_EQ(s.text(), " second part");
    vemo_string_set_str(s.get(), "");
    EXPECT_TRUE(vemo_string_empty(s.get()));
}

TEST(VemoString, CatAndSetFromItself) {
    Str s("abcdef");
    // Appending the string to itself: append records the source offset before reserve. Moving to a
    // heap buffer of 13 + 6 = 19 bytes overwrites the inline bytes with heap fields, so the copy
    // reads from the new buffer.
    vemo_string_cat(s.get(), s.get());
    EXPECT_EQ(s.text(), "abcdefabcdef");
    // The source points into the string, so append takes its offset before reserving and copies
    // with memmove.
    vemo_string_cat_str(s.get(), vemo_string_get_cstr(s.get()) + 6);  // grows while reading
    EXPECT_EQ(s.text(), "abcdefabcdefabcdef");
    // The source lies inside the string, so assign moves the 9 bytes from offset 9 to the front
    // with memmove and needs no growth.
    vemo_string_set_str(s.get(), vemo_string_get_cstr(s.get()) + 9);
    EXPECT_EQ(s.text(), "defabcdef");
}

TEST(VemoString, SetN) {
    Str source("0123456789");
    Str s;
    vemo_string_set_n(s.get(), source.get(), 2, 3);
    EXPECT_EQ(s.text(), "234");
    // The length is clamped to size minus offset: 10 - 7 = 3 bytes.
    vemo_string_set_n(s.get(), source.get(), 7, 100);  // at most what is there
    EXPECT_EQ(s.text(), "789");
    vemo_string_set_n(s.get(), source.get(), 10, 5);  // offset at the end
    EXPECT_EQ(s.text(), "");
    vemo_string_set_n(source.get(), source.get(), 4, 4);  // from itself
    EXPECT_EQ(source.text(), "4567");
}

TEST(VemoString, GetChar) {
    Str s("xyz");
    EXPECT_EQ(vemo_string_get_char(s.get(), 0), 'x');
    EXPECT_EQ(vemo_string_get_char(s.get(), 2), 'z');
}

TEST(VemoString, Comparisons) {
    Str abc("abc");
    Str abd("abd");
    Str ab("ab");
    Str abc2("abc");
    EXPECT_LT(vemo_string_cmp(abc.get(), abd.get()), 0);
    EXPECT_GT(vemo_string_cmp(abd.get(), abc.get()), 0);
    // With an equal common prefix, the shorter text sorts first.
    EXPECT_GT(vemo_string_cmp(abc.get(), ab.get()), 0);
    EXPECT_LT(vemo_string_cmp(ab.get(), abc.get()), 0);
    EXPECT_EQ(vemo_string_cmp(abc.get(), abc2.get()), 0);
    EXPECT_EQ(vemo_string_cmp_str(abc.get(), "abc"), 0);
    EXPECT_LT(vemo_string_cmp_str(abc.get(), "abcd"), 0);
    EXPECT_GT(vemo_string_cmp_str(abc.get(), "ab"), 0);
    // memcmp compares bytes as unsigned char, so 0xF0 sorts above 'a'.
    Str high("\xF0");
    EXPECT_GT(vemo_string_cmp_str(high.get(), "a"), 0);  // bytes compare unsigned
    EXPECT_GT(vemo_string_cmp(high.get(), abc.get()), 0);

    EXPECT_TRUE(vemo_string_equal(abc.get(), abc2.get()));
    EXPECT_FALSE(vemo_string_equal(abc.get(), ab.get()));
    EXPECT_TRUE(vemo_string_equal_str(abc.get(), "abc"));
    EXPECT_FALSE(vemo_string_equal_str(abc.get(), "abcd"));

    EXPECT_TRUE(vemo_string_start_with(abc.get(), ab.get()));
    EXPECT_TRUE(vemo_string_start_with(abc.get(), abc2.get()));
    EXPECT_FALSE(vemo_string_start_with(ab.get(), abc.get()));
    Str empty;
    // An empty prefix compares zero bytes, so every string starts with it.
    EXPECT_TRUE(vemo_string_start_with(abc.get(), empty.get()));
}

TEST(VemoString, Search) {
    Str s("hello world");
    // search_char scans only size - start bytes. The terminator is therefore never found, and a
    // start equal to the size scans nothing.
    EXPECT_EQ(vemo_string_search_char(s.get(), 'o', 0), 4u);
    EXPECT_EQ(vemo_string_search_char(s.get(), 'o', 5), 7u);
    EXPECT_EQ(vemo_string_search_char(s.get(), 'z', 0), SIZE_MAX);
    EXPECT_EQ(vemo_string_search_char(s.get(), '\0', 0), SIZE_MAX);  // the terminator is not text
    EXPECT_EQ(vemo_string_search_char(s.get(), 'd', 11), SIZE_MAX);  // start may be the size
    // search_str finds each candidate first byte with memchr and then checks it with memcmp. For
    // "worlds" the only 'w', at 6, fails, and the 11 - 7 = 4 bytes left are fewer than 6.
    EXPECT_EQ(vemo_string_search_str(s.get(), "world", 0), 6u);
    EXPECT_EQ(vemo_string_search_str(s.get(), "l", 4), 9u);
    EXPECT_EQ(vemo_string_search_str(s.get(), "worlds", 0), SIZE_MAX);
    EXPECT_EQ(vemo_string_search_str(s.get(), "hello", 1), SIZE_MAX);
    // An empty needle matches at start itself.
    EXPECT_EQ(vemo_string_search_str(s.get(), "", 3), 3u);
    EXPECT_EQ(VEMO_STRING_FAILURE, SIZE_MAX);
}

// Text is bytes: an embedded NUL is an ordinary byte for comparison and search against C text.
TEST(VemoString, EmbeddedNulIsPartOfTheText) {
    // The text is 'a', NUL, 'b', 'c'. Against "ab" the second bytes differ and NUL is below 'b'.
    // For "abc" the match at 0 fails and no other 'a' follows.
    Str s;
    for (char c : {'a', '\0', 'b', 'c'}) vemo_string_push_back(s.get(), c);
    ASSERT_EQ(vemo_string_size(s.get()), 4u);
    EXPECT_GT(vemo_string_cmp_str(s.get(), "a"), 0);
    EXPECT_LT(vemo_string_cmp_str(s.get(), "ab"), 0);  // NUL sorts before 'b'
    EXPECT_FALSE(vemo_string_equal_str(s.get(), "a"));
    EXPECT_EQ(vemo_string_search_str(s.get(), "bc", 0), 2u);
    EXPECT_EQ(vemo_string_search_str(s.get(), "c", 1), 3u);
    EXPECT_EQ(vemo_string_search_str(s.get(), "abc", 0), SIZE_MAX);
}

TEST(VemoString, HashFollowsTheText) {
    Str a("command");
    Str b("command");
    Str c("commanD");
    Str empty;
    Str empty2;
    EXPECT_EQ(vemo_string_hash(a.get()), vemo_string_hash(b.get()));
    EXPECT_NE(vemo_string_hash(a.get()), vemo_string_hash(c.get()));
    // Both empty strings hash to the unchanged FNV offset basis.
    EXPECT_EQ(vemo_string_hash(empty.get()), vemo_string_hash(empty2.get()));
}

TEST(VemoString, PrintfReplacesCatPrintfAppends) {
    Str s("old text");
    // printf writes from position 0, so the old 8-byte text is replaced by the 4 formatted bytes.
    EXPECT_EQ(vemo_string_printf(s.get(), "%d-%s", 42, "x"), 4);
    EXPECT_EQ(s.text(), "42-x");
    // cat_printf formats at the current size 4 and returns only the appended length, 6.
    EXPECT_EQ(vemo_string_cat_printf(s.get(), "|%05.1f", 3.25), 6);
    EXPECT_EQ(s.text(), "42-x|003.2");
    EXPECT_EQ(vemo_string_printf(s.get(), "%s", ""), 0);
    EXPECT_TRUE(vemo_string_empty(s.get()));
    VemoString* formatted = alloc_printf("%s:%u", "port", 8080u);
    EXPECT_STREQ(vemo_string_get_cstr(formatted), "port:8080");
    vemo_string_free(formatted);
}

TEST(VemoString, PrintfOfOneHundredCharactersGrowsToTheRule) {
    Str s;
    // Measured after the record exists, so only the text buffer counts.
    const size_t before = heap_in_use();
    // A fresh string gives the first pass only 7 inline bytes, and it reports 100. The size is
    // then reset to 0, reserve makes 101 + 50 = 151 bytes, and the second pass must report the
    // same 100.
    EXPECT_EQ(vemo_string_printf(s.get(), "%100s", "end"), 100);
    EXPECT_EQ(s.text(), std::string(97, ' ') + "end");
    // One buffer of capacity 101 + 50: a heap block of 151 bytes and the 8-byte header, rounded
    // up to 8 (first fit may hand out up to 16 bytes more rather than split a block).
    EXPECT_GE(heap_in_use() - before, 160u);
    EXPECT_LE(heap_in_use() - before, 176u);
}

TEST(VemoString, CatPrintfGrowsRepeatedly) {
    Str s;
    std::string expected;
    for (int i = 0; i < 300; i++) {
        // An append that does not fit is formatted twice: once cut short into the old room, then
        // again after reserve. The returned length is that of the piece alone.
        const int length = vemo_string_cat_printf(s.get(), "%d,", i);
        const std::string piece = std::to_string(i) + ",";
        EXPECT_EQ(length, (int)piece.size());
        expected += piece;
    }
    EXPECT_EQ(s.text(), expected);
}

TEST(VemoString, LeftRightMid) {
    Str s("0123456789");
    vemo_string_left(s.get(), 20);  // no change
    EXPECT_EQ(s.text(), "0123456789");
    vemo_string_left(s.get(), 8);
    EXPECT_EQ(s.text(), "01234567");
    vemo_string_right(s.get(), 2);
    EXPECT_EQ(s.text(), "234567");
    // mid(1, 3) on "234567": right drops "2", giving "34567", and left keeps "345".
    vemo_string_mid(s.get(), 1, 3);
    EXPECT_EQ(s.text(), "345");
    vemo_string_right(s.get(), 3);  // n equal to the size: empty
    EXPECT_TRUE(vemo_string_empty(s.get()));
    Str t("abc");
    vemo_string_right(t.get(), 10);
    EXPECT_TRUE(vemo_string_empty(t.get()));
    Str u("abcdef");
    // right(4) leaves "ef", and left(10) is past the size, so it changes nothing.
    vemo_string_mid(u.get(), 4, 10);
    EXPECT_EQ(u.text(), "ef");
}

TEST(VemoString, ReplaceAt) {
    Str s("hello world");
    vemo_string_replace_at(s.get(), 6, 5, "there");
    EXPECT_EQ(s.text(), "hello there");
    // A shorter replacement: the tail " there" moves 3 bytes left before "hi" is copied in.
    vemo_string_replace_at(s.get(), 0, 5, "hi");
    EXPECT_EQ(s.text(), "hi there");
    // Length 0 inserts: reserve grows the buffer, then the tail moves right by 10.
    vemo_string_replace_at(s.get(), 2, 0, " and hello");
    EXPECT_EQ(s.text(), "hi and hello there");
    vemo_string_replace_at(s.get(), 18, 0, "!");  // at the end
    EXPECT_EQ(s.text(), "hi and hello there!");
    vemo_string_replace_at(s.get(), 2, 10, "");
    EXPECT_EQ(s.text(), "hi there!");
    // The text points into the string, so its 6 bytes "there!" are copied aside first. reserve may
    // move the buffer, and the tail shift overwrites them.
    vemo_string_replace_at(s.get(), 0, 0, vemo_string_get_cstr(s.get()) + 3);  // from itself
    EXPECT_EQ(s.text(), "there!hi there!");
}

TEST(VemoString, Trim) {
    const char* kBlank = " \n\r\t";
    Str s("  ab \r\n");
    vemo_string_trim(s.get(), kBlank);
    EXPECT_EQ(s.text(), "ab");
    Str inner("\t a b \t");
    vemo_string_trim(inner.get(), kBlank);
    EXPECT_EQ(inner.text(), "a b");
    Str all(" \r\n\t ");
    // The end is trimmed first, then the start. For an all-blank text the end reaches 0 and the
    // start loop stops at once.
    vemo_string_trim(all.get(), kBlank);
    EXPECT_TRUE(vemo_string_empty(all.get()));
    Str none("abc");
    vemo_string_trim(none.get(), kBlank);
    EXPECT_EQ(none.text(), "abc");
    Str custom("xxabcxyx");
    // From the end "x", "y" and "x" go, leaving "xxabc". From the start the two "x" go.
    vemo_string_trim(custom.get(), "xy");
    EXPECT_EQ(custom.text(), "abc");
}

TEST(VemoString, MoveTakesTheTextAndFreesTheSource) {
    const size_t before = heap_in_use();
    {
        Str destination("previous long text");
        VemoString* heap_source = vemo_string_alloc_set_str("a text in a heap buffer");
        // The destination's own heap buffer is freed, the source record's fields are copied in,
        // and the source record is freed. The destination now uses the source's heap buffer.
        vemo_string_move(destination.get(), heap_source);
        EXPECT_EQ(destination.text(), "a text in a heap buffer");
        VemoString* inline_source = vemo_string_alloc_set_str("tiny");
        // An inline source: the destination's heap buffer is freed and its record becomes inline,
        // with buffer null, until the next append grows it again.
        vemo_string_move(destination.get(), inline_source);
        EXPECT_EQ(destination.text(), "tiny");
        vemo_string_cat_str(destination.get(), " and growing");
        EXPECT_EQ(destination.text(), "tiny and growing");
    }
    EXPECT_EQ(heap_in_use(), before);  // nothing leaked
}

TEST(VemoString, FreeReturnsAllMemory) {
    const size_t before = heap_in_use();
    VemoString* s = vemo_string_alloc_set_str("a long text that lives in the heap");
    // %0200d formats 200 bytes and moves the text into a larger buffer before the free.
    vemo_string_cat_printf(s, "%0200d", 1);
    vemo_string_free(s);
    EXPECT_EQ(heap_in_use(), before);
}

// ---- misuse stops the system

const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);
// EXPECT_EXIT matches the crash output as a regular expression, so the literal brackets are
// escaped.
constexpr const char* kAssertInTest = "\\[CRASH\\]\\[Test\\] vemo_assert failed";

TEST(VemoStringDeath, IndexBeyondTheText) {
    EXPECT_EXIT(run_in_firmware([] {
                    VemoString* s = vemo_string_alloc_set_str("abc");
                    // Index 3 equals the size 3, and only indexes below the size are allowed.
                    vemo_string_get_char(s, 3);
                }),
                kCrashed, kAssertInTest);
}

TEST(VemoStringDeath, SearchStartBeyondTheText) {
    EXPECT_EXIT(run_in_firmware([] {
                    VemoString* s = vemo_string_alloc_set_str("abc");
                    // Start 4 is above the size 3. A start equal to the size would be allowed.
                    vemo_string_search_char(s, 'a', 4);
                }),
                kCrashed, kAssertInTest);
}

TEST(VemoStringDeath, NullHandle) {
    // check asserts a non-null handle before anything is read.
    EXPECT_EXIT(run_in_firmware([] { vemo_string_size(nullptr); }), kCrashed, kAssertInTest);
}

TEST(VemoStringDeath, ReplaceBeyondTheText) {
    EXPECT_EXIT(run_in_firmware([] {
                    VemoString* s = vemo_string_alloc_set_str("abc");
                    // Position 2 leaves 1 byte, fewer than the 2 to replace.
                    vemo_string_replace_at(s, 2, 2, "x");
                }),
                kCrashed, kAssertInTest);
}

}  // namespace
