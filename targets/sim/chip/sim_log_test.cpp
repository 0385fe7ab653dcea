// The simulator's own lines and the firmware's log in one file: a note never lands inside a
// log line, whichever side writes first.
#include "sim_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string written(FILE* file) {
    fflush(file);
    rewind(file);
    std::string text;
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
    return text;
}

void log(const std::string& text) {
    sim_log_write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

TEST(SimLog, NotesWaitForTheEndOfTheLogLineUnderWay) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    sim_log_set_output(file);
    sim_log_note(file, "note at a boundary");
    log("12 [I][Tag] ");
    sim_log_note(file, "note one");
    log("half a line");
    sim_log_note(file, "note two");
    log("\r\n");
    log("13 [I][Tag] next\r\n");
    sim_log_note(file, "note three");
    sim_log_set_output(stdout);
    EXPECT_EQ(written(file),
              "note at a boundary\n"
              "12 [I][Tag] half a line\r\n"
              "note one\nnote two\n"
              "13 [I][Tag] next\r\n"
              "note three\n");
    fclose(file);
}
