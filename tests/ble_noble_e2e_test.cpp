// An outside central against the whole simulator: varo-sim in realtime with its virtual HCI
// controller, noble (tests/ble_noble_central.mjs) as the central, and varo-link ble as the
// host. Skipped without node or noble (installed by scripts/setup.sh into the build tree).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

const char kName[] = "VARO e2e";
const char kHostValue[] = "hello from the host";

std::string noble_dir() {
    return VARO_NOBLE_DIR;
}

bool have_noble(std::string* why) {
    if (system("command -v node >/dev/null 2>&1") != 0) {
        *why = "node is not installed";
        return false;
    }
    struct stat info;
    if (stat((noble_dir() + "/node_modules/@stoprocent/noble/package.json").c_str(), &info) != 0) {
        *why = "noble is not installed in " + noble_dir() + " (scripts/setup.sh installs it)";
        return false;
    }
    return true;
}

class BleNobleE2e : public testing::Test {
   protected:
    void SetUp() override {
        std::string why;
        if (!have_noble(&why)) GTEST_SKIP() << why;
        char pattern[] = "/tmp/varo-ble-noble-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // varo-link ble ARGS..., its output in a file named after `name`.
    std::unique_ptr<ChildProcess> ble(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "unix:" + dir_ + "/link.sock",
                                      "ble"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, dir_ + "/" + name + ".out",
                                              ChildProcess::Options{dir_ + "/" + name + ".err"});
    }
    std::string dir_;
};

}  // namespace

TEST_F(BleNobleE2e, AnOutsideCentralScansConnectsDiscoversExchangesAndPairs) {
    ChildProcess sim({VARO_SIM_PATH, "--time", "realtime", "--run-for", "120000", "--link",
                      "unix:" + dir_ + "/link.sock", "--ble-hci", "pty:" + dir_ + "/hci",
                      "--ble-require-encryption", "2A19"},
                     dir_ + "/sim.log");
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"init", {"init", "--set", std::string("device-name=") + kName}},
             {"enable", {"enable"}}}) {
        std::unique_ptr<ChildProcess> step = ble(name, args);
        ASSERT_EQ(step->wait_exit(), 0) << name << ": " << step->err() << "\nsimulator:\n"
                                        << sim.out();
    }
    // Two centrals one after the other: the terminal serves the next host stack afresh.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("central " + std::to_string(run));
        const std::string n = std::to_string(run);
        const std::string release = dir_ + "/release" + n;
        // The host names the device and then waits for one write from a central, which it
        // prints and acknowledges.
        std::unique_ptr<ChildProcess> writes =
            ble("writes" + n,
                {"gatt", "--set", std::string("device-name=") + kName, "--writes", "1", "--json"});
        ASSERT_TRUE(writes->wait_for("\"given\"")) << writes->err() << "\nsimulator:\n"
                                                   << sim.out();

        ChildProcess central({"/usr/bin/env", "BLUETOOTH_HCI_SOCKET_UART_PORT=" + dir_ + "/hci",
                              "NOBLE_DIR=" + noble_dir(), std::string("VARO_BLE_NAME=") + kName,
                              std::string("VARO_HOST_VALUE=") + kHostValue,
                              "VARO_RELEASE=" + release, "node", VARO_NOBLE_SCRIPT},
                             dir_ + "/central" + n + ".out");
        const auto context = [&] {
            return "central:\n" + central.out() + "\nvaro-link:\n" + writes->out() + writes->err() +
                   "\nsimulator:\n" + sim.out();
        };
        ASSERT_EQ(writes->wait_exit(), 0) << context();
        EXPECT_NE(writes->out().find("\"text\":\"hello from noble\""), std::string::npos)
            << context();

        // The host's value reaches the subscribed central.
        ASSERT_TRUE(central.wait_for("subscribed\n")) << context();
        std::unique_ptr<ChildProcess> give =
            ble("give" + n, {"gatt", "--set", std::string("uart-tx=") + kHostValue});
        EXPECT_EQ(give->wait_exit(), 0) << give->err() << context();

        // The protected read makes noble pair; the host hears "connected" only then. The
        // central stays until the host has seen it.
        std::unique_ptr<ChildProcess> status = ble("status" + n, {"status", "--follow", "--json"});
        EXPECT_TRUE(status->wait_for("\"status\":\"connected\""))
            << status->out() << status->err() << context();
        status->signal(SIGINT);
        status->wait_exit();
        std::ofstream(release) << "go";
        EXPECT_EQ(central.wait_exit(), 0) << context();

        const std::string out = central.out();
        EXPECT_NE(out.find("found "), std::string::npos) << context();
        EXPECT_NE(out.find("services 1800,1801,180a,180f,6e400001b5a3f393e0a9e50e24dcca9e,"
                           "0000ffe000001000800000805f9b34fb\n"),
                  std::string::npos)
            << context();
        EXPECT_NE(out.find(std::string("name ") + kName + "\n"), std::string::npos) << context();
        EXPECT_NE(out.find(std::string("received ") + kHostValue + "\n"), std::string::npos)
            << context();
        EXPECT_NE(out.find("battery 100\n"), std::string::npos) << context();
        EXPECT_NE(out.find("done\n"), std::string::npos) << context();
    }
}
