// Command registry: a small chained hash map from name to command under a recursive mutex,
// so that a holder (help, completion) may call back into the registry.
#include <cli/cli_registry.h>

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/string.h>

namespace {

// The tables hold a dozen commands; a few buckets keep lookups short without wasting RAM.
constexpr size_t kBucketCount = 16;

}  // namespace

struct CliRegistryCommandsEntry {
    VemoString* name;
    CliRegistryCommand command;
    CliRegistryCommandsEntry* next;
};

struct CliRegistryCommands {
    CliRegistryCommandsEntry* buckets[kBucketCount];
    size_t size;
};

// Run semaphores of Exclusive commands replaced by a later registration: a running instance
// still releases its copy, so they live as long as the registry.
struct CliRegistryRetired {
    VemoSemaphore* semaphore;
    CliRegistryRetired* next;
};

struct CliRegistry {
    CliRegistryCommands commands;
    VemoMutex* mutex;
    CliRegistryRetired* retired;
};

namespace {

CliRegistryCommandsEntry** bucket_of(CliRegistryCommands* commands, const VemoString* name) {
    return &commands->buckets[vemo_string_hash(name) % kBucketCount];
}

CliRegistryCommandsEntry* find(CliRegistryCommands* commands, const VemoString* name) {
    for (CliRegistryCommandsEntry* entry = *bucket_of(commands, name); entry; entry = entry->next) {
        if (vemo_string_equal(entry->name, name)) return entry;
    }
    return nullptr;
}

void release_command(CliRegistryCommand* command) {
    if (command->run_semaphore) vemo_semaphore_free(command->run_semaphore);
    command->run_semaphore = nullptr;
}

// A shell that looked the old entry up may be running it and will release its semaphore
// later. An Exclusive replacement takes the semaphore over (one instance at a time still
// holds across the change); otherwise it is kept until the registry goes.
void replace_command(CliRegistry* registry, CliRegistryCommand* existing,
                     const CliRegistryCommand& command) {
    VemoSemaphore* old = existing->run_semaphore;
    *existing = command;
    if (old == nullptr) return;
    if (existing->run_semaphore != nullptr) {
        vemo_semaphore_free(existing->run_semaphore);
        existing->run_semaphore = old;
        return;
    }
    auto* retired = static_cast<CliRegistryRetired*>(malloc(sizeof(CliRegistryRetired)));
    retired->semaphore = old;
    retired->next = registry->retired;
    registry->retired = retired;
}

void lock(CliRegistry* registry) {
    vemo_check(vemo_mutex_acquire(registry->mutex, VemoWaitForever) == VemoStatusOk);
}

void unlock(CliRegistry* registry) {
    vemo_check(vemo_mutex_release(registry->mutex) == VemoStatusOk);
}

}  // namespace

CliRegistry* cli_registry_alloc(void) {
    auto* registry = static_cast<CliRegistry*>(malloc(sizeof(CliRegistry)));
    registry->mutex = vemo_mutex_alloc(VemoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    vemo_check(registry);
    lock(registry);
    for (CliRegistryCommandsEntry*& head : registry->commands.buckets) {
        while (CliRegistryCommandsEntry* entry = head) {
            head = entry->next;
            release_command(&entry->command);
            vemo_string_free(entry->name);
            free(entry);
        }
    }
    registry->commands.size = 0;
    while (CliRegistryRetired* retired = registry->retired) {
        registry->retired = retired->next;
        vemo_semaphore_free(retired->semaphore);
        free(retired);
    }
    unlock(registry);
    vemo_mutex_free(registry->mutex);
    free(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context,
                                CLI_REGISTRY_DEFAULT_STACK_SIZE);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size) {
    vemo_check(registry);
    vemo_check(name);
    vemo_check(callback);
    vemo_check(
        !((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
    // The shell splits the line at the first space: such a name could never be called.
    vemo_check(strchr(name, ' ') == nullptr);

    CliRegistryCommand command = {};
    command.context = context;
    command.execute_callback = callback;
    command.flags = flags;
    command.stack_depth = stack_size;
    if (flags & CliCommandFlagExclusive) command.run_semaphore = vemo_semaphore_alloc(1, 1);

    VemoString* key = vemo_string_alloc_set_str(name);
    lock(registry);
    if (CliRegistryCommandsEntry* existing = find(&registry->commands, key)) {
        replace_command(registry, &existing->command, command);
        vemo_string_free(key);
    } else {
        auto* entry =
            static_cast<CliRegistryCommandsEntry*>(malloc(sizeof(CliRegistryCommandsEntry)));
        entry->name = key;
        entry->command = command;
        // Appended, so that a bucket keeps registration order.
        CliRegistryCommandsEntry** link = bucket_of(&registry->commands, key);
        while (*link) link = &(*link)->next;
        *link = entry;
        registry->commands.size++;
    }
    unlock(registry);
}

bool cli_registry_get_command(CliRegistry* registry, const VemoString* name,
                              CliRegistryCommand* command) {
    vemo_check(registry);
    vemo_check(name);
    vemo_check(command);
    lock(registry);
    CliRegistryCommandsEntry* entry = find(&registry->commands, name);
    if (entry) *command = entry->command;
    unlock(registry);
    return entry != nullptr;
}

void cli_registry_lock(CliRegistry* registry) {
    vemo_check(registry);
    lock(registry);
}

void cli_registry_unlock(CliRegistry* registry) {
    vemo_check(registry);
    unlock(registry);
}

CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry) {
    vemo_check(registry);
    return &registry->commands;
}

size_t cli_registry_commands_size(const CliRegistryCommands* commands) {
    vemo_check(commands);
    return commands->size;
}

const CliRegistryCommandsEntry* cli_registry_commands_first(const CliRegistryCommands* commands) {
    vemo_check(commands);
    for (const CliRegistryCommandsEntry* head : commands->buckets) {
        if (head) return head;
    }
    return nullptr;
}

const CliRegistryCommandsEntry* cli_registry_commands_next(const CliRegistryCommands* commands,
                                                           const CliRegistryCommandsEntry* entry) {
    vemo_check(commands);
    vemo_check(entry);
    if (entry->next) return entry->next;
    for (size_t i = vemo_string_hash(entry->name) % kBucketCount + 1; i < kBucketCount; ++i) {
        if (commands->buckets[i]) return commands->buckets[i];
    }
    return nullptr;
}

const VemoString* cli_registry_commands_entry_name(const CliRegistryCommandsEntry* entry) {
    vemo_check(entry);
    return entry->name;
}

const CliRegistryCommand* cli_registry_commands_entry_command(
    const CliRegistryCommandsEntry* entry) {
    vemo_check(entry);
    return &entry->command;
}
