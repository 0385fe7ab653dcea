// Tests only: asks matter.js (installed into the build tree by scripts/setup.sh) to compute
// the same thing as our code, through tests/matter_js_reference.mjs. Without node or the
// packages the calling test skips with the reason.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/stat.h>

#include "support/child_process.h"

#ifndef VARO_MATTER_JS_DIR
#error "VARO_MATTER_JS_DIR: the build tree's node folder"
#endif

namespace matter_js {

// Empty when matter.js can answer, otherwise why not.
inline std::string unavailable() {
    struct stat st;
    const std::string dir = VARO_MATTER_JS_DIR;
    if (run_to_end("node", "--version").status != 0) return "node is not installed";
    if (stat((dir + "/node_modules/@matter/types").c_str(), &st) != 0)
        return "matter.js is not installed in " + dir + " (scripts/setup.sh)";
    return "";
}

inline nlohmann::json ask(const nlohmann::json& request) {
    std::string text = request.dump();
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const ProgramRun run = run_to_end("node", std::string(VARO_MATTER_JS_DIR) + "/matter_js_reference.mjs " + quoted);
    std::string out = run.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const size_t start = out.rfind('\n');
    const std::string line = start == std::string::npos ? out : out.substr(start + 1);
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (run.status != 0 || answer.is_discarded()) return nlohmann::json{{"error", run.output}};
    return answer;
}

}  // namespace matter_js

#define MATTER_JS_OR_SKIP()                                  \
    do {                                                     \
        const std::string why_ = matter_js::unavailable();   \
        if (!why_.empty()) { GTEST_SKIP() << why_; }         \
    } while (false)
