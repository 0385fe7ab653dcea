// Command registry: registration rules, lookup, replacement, Exclusive commands, iteration.
#include <set>
#include <string>

#include <cli/cli_registry.h>
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/string.h>

#include "support/firmware_test.h"

namespace {

// Two distinct no-op callbacks, so a replacement can be seen by comparing function pointers.
void first(PipeSide*, VemoString*, void*) {}
void second(PipeSide*, VemoString*, void*) {}

// The registry looks names up as VemoString; the key can be freed at once because the entry is
// copied out.
bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* command) {
    VemoString* key = vemo_string_alloc_set_str(name);
    bool found = cli_registry_get_command(registry, key, command);
    vemo_string_free(key);
    return found;
}

}  // namespace

TEST(CliRegistry, AddLookUpAndReplace) {
    run_in_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "top", CliCommandFlagDefault, first, &context);
        cli_registry_add_command_ex(registry, "log", CliCommandFlagUseShellThread, first, nullptr,
                                    2048);

        CliRegistryCommand command = {};
        ASSERT_TRUE(lookup(registry, "top", &command));
        EXPECT_EQ(command.execute_callback, first);
        EXPECT_EQ(command.context, &context);
        // The entry from cli_registry_add_command gets CLI_REGISTRY_DEFAULT_STACK_SIZE.
        EXPECT_EQ(command.stack_depth, 4096u);
        EXPECT_EQ(command.run_semaphore, nullptr);
        ASSERT_TRUE(lookup(registry, "log", &command));
        EXPECT_EQ(command.flags, CliCommandFlagUseShellThread);
        EXPECT_EQ(command.stack_depth, 2048u);
        // Lookup needs an exact name: the prefix "to" and the empty name are not found.
        EXPECT_FALSE(lookup(registry, "to", &command));
        EXPECT_FALSE(lookup(registry, "", &command));

        // The same name replaces the entry in place, so the size stays 2 and the context becomes
        // null.
        cli_registry_add_command(registry, "top", CliCommandFlagDefault, second, nullptr);
        ASSERT_TRUE(lookup(registry, "top", &command));
        EXPECT_EQ(command.execute_callback, second);
        EXPECT_EQ(cli_registry_commands_size(cli_registry_get_commands(registry)), 2u);
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, ExclusiveCommandsGetARunSemaphore) {
    run_in_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "crypto", CliCommandFlagExclusive, first, nullptr);
        CliRegistryCommand command = {};
        ASSERT_TRUE(lookup(registry, "crypto", &command));
        ASSERT_NE(command.run_semaphore, nullptr);
        // vemo_semaphore_alloc(1, 1) gives a count of 1, so one instance at a time can take it.
        EXPECT_EQ(vemo_semaphore_get_count(command.run_semaphore), 1u);
        // Replaced by a plain command: the semaphore goes with the old entry.
        cli_registry_add_command(registry, "crypto", CliCommandFlagDefault, first, nullptr);
        ASSERT_TRUE(lookup(registry, "crypto", &command));
        // replace_command moved the old semaphore onto the retired list; it is freed only by
        // cli_registry_free.
        EXPECT_EQ(command.run_semaphore, nullptr);
        cli_registry_free(registry);
    });
}

// A shell runs an Exclusive command from its copy of the entry and releases that copy's
// semaphore when the command ends, possibly after the name was registered again.
TEST(CliRegistry, ReRegisteringAnExclusiveCommandKeepsARunningInstancesSemaphore) {
    struct Case {
        CliCommandFlag new_flags;
        // When true, the replacement takes over the running instance's semaphore; when false, that
        // semaphore is retired.
        bool new_entry_blocked;  // a second instance must still wait for the running one
    };
    run_in_firmware([] {
        // An Exclusive replacement frees its own new semaphore and keeps the old one, while a
        // Default replacement leaves the entry without any.
        for (const Case& c : {Case{CliCommandFlagExclusive, true}, Case{CliCommandFlagDefault, false}}) {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(registry, "crypto", CliCommandFlagExclusive, first, nullptr);
            CliRegistryCommand running = {};
            ASSERT_TRUE(lookup(registry, "crypto", &running));
            // Acquiring with a zero timeout stands for the instance that is running.
            ASSERT_EQ(vemo_semaphore_acquire(running.run_semaphore, 0), VemoStatusOk);

            cli_registry_add_command(registry, "crypto", c.new_flags, second, nullptr);
            CliRegistryCommand now = {};
            ASSERT_TRUE(lookup(registry, "crypto", &now));
            EXPECT_EQ(now.execute_callback, second);
            if (c.new_entry_blocked) {
                ASSERT_NE(now.run_semaphore, nullptr);
                // now.run_semaphore is the same object the running instance holds, so a second
                // acquire fails at once.
                EXPECT_EQ(vemo_semaphore_acquire(now.run_semaphore, 0), VemoStatusErrorResource);
            } else {
                EXPECT_EQ(now.run_semaphore, nullptr);
            }
            // The running instance ends: its semaphore is still a live object.
            EXPECT_EQ(vemo_semaphore_get_count(running.run_semaphore), 0u);
            EXPECT_EQ(vemo_semaphore_release(running.run_semaphore), VemoStatusOk);
            EXPECT_EQ(vemo_semaphore_get_count(running.run_semaphore), 1u);
            // Freeing the registry also frees the retired semaphores, including the one released
            // above in the Default case.
            cli_registry_free(registry);
        }
    });
}

TEST(CliRegistry, IterationVisitsEveryNameOnce) {
    run_in_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        std::set<std::string> names;
        // Forty names over 16 buckets force chains within buckets as well as several non-empty
        // buckets, so both steps of cli_registry_commands_next are exercised.
        for (int i = 0; i < 40; ++i) {
            std::string name = "cmd" + std::to_string(i);
            names.insert(name);
            cli_registry_add_command(registry, name.c_str(), CliCommandFlagDefault, first, nullptr);
        }
        // The lock is held from the first entry to the last, as iteration requires.
        cli_registry_lock(registry);
        // The recursive mutex lets a holder look up while iterating.
        CliRegistryCommand command;
        // The lookup locks again while the lock is already held, which works only because the
        // mutex is recursive.
        EXPECT_TRUE(lookup(registry, "cmd7", &command));
        CliRegistryCommands* commands = cli_registry_get_commands(registry);
        // A multiset, so an entry visited twice would show up as a mismatch.
        std::multiset<std::string> seen;
        for (const CliRegistryCommandsEntry* e = cli_registry_commands_first(commands); e;
             e = cli_registry_commands_next(commands, e)) {
            seen.insert(vemo_string_get_cstr(cli_registry_commands_entry_name(e)));
            EXPECT_EQ(cli_registry_commands_entry_command(e)->execute_callback, first);
        }
        cli_registry_unlock(registry);
        // Equal multisets mean every name was visited exactly once, with none missing and none
        // extra.
        EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));

        CliRegistry* empty = cli_registry_alloc();
        EXPECT_EQ(cli_registry_commands_first(cli_registry_get_commands(empty)), nullptr);
        cli_registry_free(empty);
        cli_registry_free(registry);
    });
}

// Each refused registration fails a vemo_check, which in the simulator ends the process with
// SIM_EXIT_CRASH and prints "vemo_check failed".
TEST(CliRegistryDeathTest, RefusedRegistrationsStop) {
    struct Case {
        const char* name;
        void (*body)();
    };
    static const Case cases[] = {
        {"space in the name",
         [] {
             // The registry is never freed, because the check ends the process before the call
             // returns.
             cli_registry_add_command(cli_registry_alloc(), "two words", CliCommandFlagDefault,
                                      first, nullptr);
         }},
        {"shell thread without stdio",
         [] {
             cli_registry_add_command(cli_registry_alloc(), "x",
                                      static_cast<CliCommandFlag>(CliCommandFlagUseShellThread |
                                                                  CliCommandFlagDontAttachStdio),
                                      first, nullptr);
         }},
        {"null callback",
         [] {
             cli_registry_add_command(cli_registry_alloc(), "x", CliCommandFlagDefault, nullptr,
                                      nullptr);
         }},
        {"null registry",
         [] { cli_registry_add_command(nullptr, "x", CliCommandFlagDefault, first, nullptr); }},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since all the cases share one EXPECT_EXIT line.
        SCOPED_TRACE(c.name);
        // EXPECT_EXIT runs the body in a child process, so each crash ends only that child and the
        // loop goes on.
        EXPECT_EXIT(run_in_firmware(c.body), testing::ExitedWithCode(SIM_EXIT_CRASH),
                    "vemo_check failed");
    }
}
