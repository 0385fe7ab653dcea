// Keys end to end, as a user with tools no one here wrote: a key and CSR made by the `crypto`
// command and checked by OpenSSL, a certificate from a throw-away OpenSSL CA written back and
// fetched with varo-link, signatures (plain and wrapped key) verified by OpenSSL, a backup
// saved, wiped and restored, and a restart on the same state directory that keeps keys,
// settings and the access mode. Skipped when openssl is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGuard = std::chrono::seconds(60);  // failure guard only

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end (killed after the guard): exit status and both outputs.
Result run(const std::vector<std::string>& argv, const std::string& stem) {
    const pid_t pid = spawn(argv, stem + ".out", stem + ".err");
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {-1, read_file(stem + ".out"), read_file(stem + ".err") + "\n(killed after the guard)"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(stem + ".out"), read_file(stem + ".err")};
}

bool have_openssl() { return system("openssl version >/dev/null 2>&1") == 0; }

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// The data bytes of `crypto read` output ("key_data:", then "%08lx: " lines of "%02x ").
std::string key_data(const std::string& read_output) {
    std::string bytes;
    std::istringstream lines(read_output.substr(read_output.find("key_data:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.size() > 10 && line[8] == ':') {
        std::istringstream words(line.substr(10));
        std::string word;
        while (words >> word) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    }
    return bytes;
}

class KeysE2e : public testing::Test {
   protected:
    void SetUp() override {
        if (!have_openssl()) GTEST_SKIP() << "openssl is not installed; scripts/setup.sh installs it";
        char pattern[] = "/tmp/varo-keys-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/link.sock";
    }
    void TearDown() override {
        stop_sim();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A device is its state directory; a new one gets its identity (and key-wrapping secret)
    // from the seed.
    void start_sim(const std::string& state = "state", const std::string& seed = "1") {
        sim_ = spawn({VARO_SIM_PATH, "--time", "realtime", "--link", "unix:" + socket_, "--state",
                      dir_ + "/" + state, "--seed", seed, "--log", dir_ + "/sim.log"},
                     dir_ + "/sim.out", dir_ + "/sim.err");
    }
    void stop_sim() {
        if (sim_ <= 0) return;
        kill(sim_, SIGTERM);
        waitpid(sim_, nullptr, 0);
        sim_ = -1;
    }
    std::string sim_log() const { return read_file(dir_ + "/sim.log") + read_file(dir_ + "/sim.err"); }

    Result link(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "unix:" + socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir_ + "/link");
    }
    // A shell command line that must succeed (exit 0, its output ends with RET: 0).
    std::string shell(const std::string& line) {
        const Result r = link({"run", line});
        EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err << "\n" << sim_log();
        return r.out;
    }
    Result openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir_ + "/openssl");
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string socket_;
    pid_t sim_ = -1;
};

TEST_F(KeysE2e, CsrCertificateSignaturesBackupAndRestart) {
    start_sim();
    // The key services reach the NWP only once the Wi-Fi service has started it; that
    // service announces its control channel first.
    const Result status = link({"status"});
    if (status.out.find("Wifi") == std::string::npos)
        GTEST_SKIP() << "needs the Wi-Fi service, which starts the NWP";
    // 1. Device key and CSR on the coprocessor; OpenSSL checks the request's signature.
    std::string out = shell("crypto gen_csr 0 11 0 CN=varo-device,O=Varo,C=DE");
    ASSERT_NE(out.find("write CSR SUCCESS"), std::string::npos) << out;
    ASSERT_NE(out.find("write private key SUCCESS"), std::string::npos) << out;
    const std::string csr = key_data(shell("crypto read 0 11 11"));
    ASSERT_GT(csr.size(), 100u);
    write_file(path("csr.der"), csr);
    Result r = openssl({"req", "-inform", "DER", "-in", path("csr.der"), "-verify", "-noout", "-subject"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("varo-device"), std::string::npos) << r.out << r.err;

    // A throw-away CA signs it; the certificate goes back into the store.
    ASSERT_EQ(openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path("ca.key")}).status, 0);
    ASSERT_EQ(openssl({"req", "-x509", "-new", "-key", path("ca.key"), "-subj", "/CN=Throw-away CA", "-days",
                       "2", "-out", path("ca.pem")}).status, 0);
    r = openssl({"x509", "-req", "-inform", "DER", "-in", path("csr.der"), "-CA", path("ca.pem"), "-CAkey",
                 path("ca.key"), "-CAcreateserial", "-days", "2", "-outform", "DER", "-out", path("cert.der")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cert = read_file(path("cert.der"));
    ASSERT_LE(cert.size(), 800u);
    out = shell("crypto write 0 12 11 0 " + std::to_string(cert.size()) + " " + hex(cert));
    ASSERT_NE(out.find("Key 0:12:11 write SUCCESS"), std::string::npos) << out;

    // 2. The certificate comes back byte for byte and chains to the CA.
    r = link({"tls", "cert", "device", "--der"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, cert);
    r = link({"tls", "cert", "device"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(path("device.pem"), r.out);
    r = openssl({"verify", "-CAfile", path("ca.pem"), path("device.pem")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(openssl({"x509", "-in", path("device.pem"), "-pubkey", "-noout", "-out", path("device.pub")}).status, 0);

    // 3. Signatures that OpenSSL verifies: the device key (wrapped by the NWP when gen_csr
    // stored it) with the certificate's public key, then a plain key.
    write_file(path("message.txt"), "The host signs its TLS handshake here.\n");
    r = link({"tls", "sign", path("message.txt"), "-o", path("message.sig")});
    ASSERT_EQ(r.status, 0) << r.err << sim_log();
    r = openssl({"dgst", "-sha256", "-verify", path("device.pub"), "-signature", path("message.sig"),
                 path("message.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim_log().find("Using unwrapped private key"), std::string::npos);

    shell("crypto gen 0 8 10 0");  // intermediate key, stored plain
    const std::string point = key_data(shell("crypto read 0 10 10"));
    ASSERT_EQ(point.size(), 65u);
    // SubjectPublicKeyInfo of a P-256 point: a fixed DER prefix, then the point.
    const std::string spki_prefix("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d"
                                  "\x03\x01\x07\x03\x42\x00", 26);
    write_file(path("intermediate.der"), spki_prefix + point);
    ASSERT_EQ(openssl({"pkey", "-pubin", "-inform", "DER", "-in", path("intermediate.der"), "-out",
                       path("intermediate.pub")}).status, 0);
    r = link({"tls", "sign", "--key", "intermediate", path("message.txt"), "-o", path("plain.sig")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = openssl({"dgst", "-sha256", "-verify", path("intermediate.pub"), "-signature", path("plain.sig"),
                 path("message.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(sim_log().find("Using unwrapped private key"), std::string::npos);
    // A file above 800 bytes is refused before anything is sent.
    write_file(path("big.bin"), std::string(801, 'x'));
    EXPECT_EQ(link({"tls", "sign", path("big.bin")}).status, 64);

    // 4. Backup, wipe (signing fails), restore (signing works again).
    r = link({"backup", "save", path("backup.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("backup.bin")).size(), 20480u);
    ASSERT_EQ(link({"backup", "wipe"}).status, 0);
    r = link({"tls", "sign", path("message.txt")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    write_file(path("short.bin"), std::string(20479, '\xff'));
    EXPECT_EQ(link({"backup", "restore", path("short.bin")}).status, 64);
    r = link({"backup", "restore", path("backup.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = link({"tls", "sign", path("message.txt"), "-o", path("again.sig")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(openssl({"dgst", "-sha256", "-verify", path("device.pub"), "-signature", path("again.sig"),
                       path("message.txt")}).status, 0);

    // Restart on the same state: keys, settings (the access mode) and the certificate stay.
    shell("crypto protect 1");
    stop_sim();
    start_sim();
    out = shell("crypto protect");
    EXPECT_NE(out.find("Storage access mode is: read-only"), std::string::npos) << out;
    r = link({"tls", "cert", "device", "--der"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, cert);
    r = link({"tls", "sign", "--key", "intermediate", path("message.txt"), "-o", path("after.sig")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(openssl({"dgst", "-sha256", "-verify", path("intermediate.pub"), "-signature", path("after.sig"),
                       path("message.txt")}).status, 0);
    // Read-only holds on every way in.
    EXPECT_EQ(link({"backup", "wipe"}).status, 2);
    EXPECT_EQ(link({"run", "crypto wipe 0"}).status, 2);
    r = link({"info", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"sl_enclave_valid\":\"false\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"sl_mbr_variant\""), std::string::npos) << r.out;
    // Sent once at start: a later client gets the set the simulator kept.
    r = link({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sl_enclave_valid              : false\n"), std::string::npos) << r.out;
}

}  // namespace

// A backup holds the device's keys: it is saved for its owner only, and restored on another
// device its wrapped key does not sign there (the host is told, not handed a wrong signature).
TEST_F(KeysE2e, BackupIsPrivateAndItsWrappedKeyServesOnlyItsDevice) {
    start_sim("one");
    const Result status = link({"status"});
    if (status.out.find("Wifi") == std::string::npos)
        GTEST_SKIP() << "needs the Wi-Fi service, which starts the NWP";
    Result r = link({"backup", "save", "a", "b"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("backup save takes one FILE, not 2"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WORDS"), std::string::npos) << r.err;

    std::string out = shell("crypto gen_csr 0 11 0 CN=varo-device");
    ASSERT_NE(out.find("write private key SUCCESS"), std::string::npos) << out;
    write_file(path("message.txt"), "signed on its own device\n");
    ASSERT_EQ(link({"tls", "sign", path("message.txt")}).status, 0);
    write_file(path("backup.bin"), "an older file of another mode");
    chmod(path("backup.bin").c_str(), 0644);
    r = link({"backup", "save", path("backup.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path("backup.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop_sim();

    start_sim("two", "2");
    ASSERT_EQ(link({"backup", "restore", path("backup.bin")}).status, 0);
    r = link({"tls", "sign", path("message.txt")});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("varo-sim's log says why (the file given to varo-sim with --log"), std::string::npos)
        << r.err;
    EXPECT_NE(sim_log().find("Failed to sign data"), std::string::npos) << sim_log();
}
