// Chooses and claims the simulation's host core.
#include "sim_host_core.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

namespace {

std::once_flag chosen;
int core = -1;

// The first allowed core whose lock no other simulator holds; the lock lives as long as the
// process (and its forked children). With every core taken, spread by process id.
int choose_core() {
    const char* pin = getenv("VARO_SIM_PIN");
    if (pin != nullptr && strcmp(pin, "0") == 0) return -1;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
    const int count = CPU_COUNT(&allowed);
    if (count <= 1) return -1;
    int candidates[CPU_SETSIZE];
    int n = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && n < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) candidates[n++] = cpu;
    }
    for (int i = 0; i < n; ++i) {
        char path[64];
        snprintf(path, sizeof(path), "/tmp/varo-sim-core-%d.lock", candidates[i]);
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);  // never through a planted link
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return candidates[i];  // fd stays open
        close(fd);
    }
    return candidates[getpid() % n];
}

}  // namespace

void sim_host_core_join(void) {
    std::call_once(chosen, [] { core = choose_core(); });
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

int sim_host_core(void) { return core; }

void sim_host_bind_now(char** argv) {
    const char* bound = getenv("LD_BIND_NOW");
    if (bound != nullptr && bound[0] != '\0') return;
    setenv("LD_BIND_NOW", "1", 1);
    execv("/proc/self/exe", argv);
}
