#!/usr/bin/env python3
"""Size and memory report of the Cortex-M4 firmware (build-m4/varo-firmware-m4.elf).

1. text/data/bss per module, from the linker's map (what was linked, after unused sections
   were dropped).
2. Heap against the 205172-byte budget, read from the running firmware under QEMU: free
   after boot (the host synced with `varo-link status`, no shell), and free and minimum
   with a shell session open (`varo-link run "top 0"`).
3. Each thread's stack: the real watermark (painted stacks, M4) next to the simulator's
   estimate for the same thread (varo-sim, `top 0`), when varo-sim is built. The simulator's
   BLE service is brought up first (`varo-link ble init`, `ble enable`) so that its threads
   (BleSrv, BleWorker) have run; QEMU has no NWP, so there the worker has nothing to serve.

Usage: scripts/m4-report.py [--m4-build DIR] [--build DIR]
(scripts/test.sh runs it after the cross-build.)"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAP_BUDGET = 205172
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def module_of(obj, sources):
    """Module (source directory) of a linked object as the map names it."""
    m = re.match(r"(?:.*/)?lib([^/]+)\.a\((.+)\)$", obj)
    if m:
        archive, member = m.group(1), m.group(2)
        if archive in ("c_nano", "c", "g_nano", "m"):
            return "newlib"
        if archive in ("stdc++_nano", "stdc++", "supc++_nano", "supc++"):
            return "libstdc++"
        if archive == "gcc":
            return "libgcc"
        stem = member.replace(".obj", "").replace(".o", "")
        roots = {"varo_firmware": ("core_libs", "lib", "applications"),
                 "varo_kernel": ("platform",)}.get(archive, ("",))
        dirs = [d for d in sources.get(stem, []) if d.startswith(roots)]
        if len(dirs) == 1:
            return dirs[0]
        return archive + ": " + stem
    m = re.search(r"\.dir/(.+)/[^/]+\.(?:cpp|S|c)\.obj$", obj)
    if m:
        return m.group(1)
    if "crt" in os.path.basename(obj):
        return "libgcc"
    return os.path.basename(obj)


def source_dirs():
    found = defaultdict(list)
    for top in ("core_libs", "lib", "applications", "platform", "targets"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if f.endswith((".cpp", ".S", ".c")):
                    found[f].append(os.path.relpath(dirpath, ROOT))
    return found


def sizes_per_module(map_path):
    sources = source_dirs()
    totals = defaultdict(lambda: [0, 0, 0])
    text = open(map_path, encoding="utf-8", errors="replace").read()
    body = text.split("Linker script and memory map", 1)[-1]
    lines = body.splitlines()
    pending = None
    entry = re.compile(r"^ ([.\w][^\s]*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    for line in lines:
        if re.match(r"^ [.\w][^\s]*$", line) or re.match(r"^ COMMON$", line):
            pending = line.strip()
            continue
        m = entry.match(line)
        if not m:
            pending = None
            continue
        name = m.group(1) or pending
        pending = None
        if name is None:
            continue
        address, size, obj = int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip()
        if size == 0 or address == 0 and not name.startswith(".vectors"):
            continue
        if name.startswith((".text", ".rodata", ".vectors", ".ARM", ".init_array", ".glue")):
            kind = 0
        elif name.startswith(".data"):
            kind = 1
        elif name.startswith((".bss", "COMMON")):
            kind = 2
        else:
            continue
        totals[module_of(obj, sources)][kind] += size
    return totals


class Qemu:
    def __init__(self, elf, workdir, link=True):
        self.socket = os.path.join(workdir, "link.sock")
        self.monitor = os.path.join(workdir, "monitor.sock")
        for p in (self.socket, self.monitor):
            if os.path.exists(p):
                os.unlink(p)
        self.log = open(os.path.join(workdir, "qemu.log"), "wb")
        args = ["qemu-system-arm", "-M", "mps2-an386", "-nographic",
                "-monitor", "unix:%s,server=on,wait=off" % self.monitor,
                "-chardev", "socket,id=link,path=%s,server=on,wait=on" % self.socket,
                "-serial", "stdio", "-serial", "chardev:link", "-kernel", elf]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while not os.path.exists(self.socket) and time.time() < deadline:
            time.sleep(0.02)

    def read_words(self, address, count):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.monitor)
        s.settimeout(2)
        time.sleep(0.2)
        s.recv(65536)
        s.sendall(b"xp /%dwx 0x%x\n" % (count, address))
        data = b""
        words = {}
        deadline = time.time() + 5
        while time.time() < deadline and len(words) < count:
            try:
                data += s.recv(65536)
            except socket.timeout:
                break
            for m in re.finditer(rb"([0-9a-f]{8,16}): ((?:0x[0-9a-f]+ ?)+)", data):
                base = int(m.group(1), 16)
                for i, w in enumerate(m.group(2).split()):
                    words[base + 4 * i] = int(w, 16)
        s.close()
        if len(words) < count:
            raise RuntimeError("QEMU monitor did not answer")
        return [words[address + 4 * i] for i in range(count)]

    def read_word(self, address):
        return self.read_words(address, 1)[0]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.log.close()


def symbol_address(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and (parts[2] == name or parts[2].endswith("::" + name)):
            return int(parts[0], 16)
    raise RuntimeError("no symbol " + name)


def link_run(varo_link, target, args, timeout=30):
    r = subprocess.run([varo_link, "--link", target] + args, capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("varo-link %s failed: %s" % (" ".join(args), r.stderr.strip()))
    return ANSI.sub("", r.stdout)


def parse_top(text):
    heap = re.search(r"Heap: total (\d+), free (\d+), minimum (\d+)", text)
    threads = {}
    for line in text.splitlines():
        m = re.match(r"^\S+\s+(.+?)\s+(Running|Ready|Blocked|Suspended|Deleted)\s+\d+\s+0x[0-9a-f]+"
                     r"\s+(\d+)\s+(\d+)", line)
        if m:
            threads[m.group(1)] = (int(m.group(3)), int(m.group(4)))
    return (tuple(int(x) for x in heap.groups()) if heap else None), threads


def sim_top(varo_sim, varo_link, workdir):
    sock = os.path.join(workdir, "sim.sock")
    with open(os.path.join(workdir, "sim.log"), "wb") as log:
        sim = subprocess.Popen([varo_sim, "--time", "realtime", "--link", "unix:" + sock],
                               stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 20
            while not os.path.exists(sock) and time.time() < deadline:
                time.sleep(0.02)
            # The BLE worker exists from Init and runs from Enable.
            for request in (["ble", "init"], ["ble", "enable"]):
                try:
                    link_run(varo_link, "unix:" + sock, request)
                except RuntimeError as e:
                    print("(BLE not brought up in the simulator: %s)" % e)
                    break
            return parse_top(link_run(varo_link, "unix:" + sock, ["run", "top 0"]))
        finally:
            sim.terminate()
            sim.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--m4-build", default=os.path.join(ROOT, "build-m4"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    opts = ap.parse_args()
    elf = os.path.join(opts.m4_build, "varo-firmware-m4.elf")
    map_path = os.path.join(opts.m4_build, "varo-firmware-m4.map")
    varo_link = os.path.join(opts.build, "host", "varo_link", "varo-link")
    varo_sim = os.path.join(opts.build, "varo-sim")

    print("== Sizes per module (bytes of the input sections linked from %s; strings that the"
          % os.path.relpath(elf, ROOT))
    print("   linker merges count in every module that has them)")
    totals = sizes_per_module(map_path)
    print("%-44s %8s %7s %7s" % ("module", "text", "data", "bss"))
    sums = [0, 0, 0]
    for module, (t, d, b) in sorted(totals.items(), key=lambda kv: -sum(kv[1])):
        print("%-44s %8d %7d %7d" % (module, t, d, b))
        for i, v in enumerate((t, d, b)):
            sums[i] += v
    print("%-44s %8d %7d %7d" % ("total", *sums))
    for name, prefixes in (("BLE service", ("applications/services/ble",)),
                           ("Matter stack", ("platform/matter",)),
                           ("Matter glue, data model and service",
                            ("lib/matter_glue", "lib/matter_zap", "applications/services/matter"))):
        part = [sum(v[i] for m, v in totals.items() if m.startswith(prefixes)) for i in range(3)]
        print("%s (%s): text %d, data %d, bss %d" % (name, ", ".join(prefixes), *part))
    size = subprocess.run(["arm-none-eabi-size", "-A", elf], capture_output=True, text=True,
                          check=True).stdout
    sections = {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\.\w+)\s+(\d+)", size, re.M)}
    print("ELF: text %d (flash: code, constants, vectors), data %d, bss %d" % (
        sum(v for k, v in sections.items() if k in (".vectors", ".text", ".ARM.exidx")),
        sections.get(".data", 0), sections.get(".bss", 0)))
    print("RAM: .data %d + .bss %d + main stack %d + heap %d = %d bytes" % (
        sections.get(".data", 0), sections.get(".bss", 0), sections.get(".main_stack", 0),
        sections.get(".heap", 0), sum(sections.get(s, 0) for s in
                                      (".data", ".bss", ".main_stack", ".heap"))))

    if not os.access(varo_link, os.X_OK):
        print("\n(heap and stacks skipped: build varo-link in %s)" % opts.build)
        return 0
    with tempfile.TemporaryDirectory(prefix="varo-m4-report-") as work:
        free_addr = symbol_address(elf, "free_bytes_remaining")
        min_addr = symbol_address(elf, "minimum_ever_free")
        q = Qemu(elf, work)
        try:
            link_run(varo_link, "raw-unix:" + q.socket, ["status"])
            after_boot = (q.read_word(free_addr), q.read_word(min_addr))
        finally:
            q.stop()
        stack_bottom = symbol_address(elf, "__main_stack_bottom")
        stack_top = symbol_address(elf, "__main_stack_top")
        q = Qemu(elf, work)
        try:
            heap, m4_threads = parse_top(link_run(varo_link, "raw-unix:" + q.socket,
                                                  ["run", "top 0"]))
            words = q.read_words(stack_bottom, (stack_top - stack_bottom) // 4)
        finally:
            q.stop()
        untouched = 0
        while untouched < len(words) and words[untouched] == 0xA5A5A5A5:
            untouched += 1
        print("\n== Heap on the M4 (budget %d bytes)" % HEAP_BUDGET)
        print("after boot, link synced, no shell: free %d, minimum %d (%d used)" % (
            after_boot[0], after_boot[1], HEAP_BUDGET - after_boot[0]))
        if heap:
            print("with a shell session open:       free %d, minimum %d (%d used at most)" % (
                heap[1], heap[2], HEAP_BUDGET - heap[2]))
        sim_threads = {}
        if os.access(varo_sim, os.X_OK):
            try:
                _, sim_threads = sim_top(varo_sim, varo_link, work)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                print("(simulator's estimate not available: %s)" % e)
        print("\nmain stack (handlers, reset path): %d bytes, %d left at the deepest use" % (
            stack_top - stack_bottom, 4 * untouched))
        print("\n== Stacks: bytes left at the deepest use (M4: painted stack; sim: estimate)")
        print("%-22s %6s %8s %8s" % ("thread", "stack", "M4 left", "sim left"))
        for name, (stack, left) in m4_threads.items():
            sim = sim_threads.get(name)
            print("%-22s %6d %8d %8s" % (name, stack, left, sim[1] if sim else "-"))
        # Threads that only the simulator ran (the BLE worker needs the NWP).
        for name, (stack, left) in sim_threads.items():
            if name not in m4_threads:
                print("%-22s %6d %8s %8d" % (name, stack, "-", left))
    return 0


if __name__ == "__main__":
    sys.exit(main())
