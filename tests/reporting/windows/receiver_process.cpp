// The receiver under Wine: the Linux program of the Linux build, started through Wine's start of a
// Unix program, which gives no process handle; a pid file and marker files stand in for waiting.
// The authorities are made by the openssl command the same way; the trusted one is added to the
// prefix's trusted roots by tools/trust_root and removed again when the test program ends, and
// their folder goes with it. The WinHTTP client checks revocation, so the certificates name a
// certificate revocation list that a PHP built-in server on the loopback address serves, empty.
#include "support/ports.h"
#include "https_receiver.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"

namespace reporttest {

namespace {

namespace fs = std::filesystem;

// The Unix path of a Windows path, as Wine maps it.
std::string unixPath(const std::wstring& windowsPath)
{
    using Convert = char* (*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert)
        throw std::runtime_error("the HTTPS receiver's tests need Wine: it runs the Linux receiver");
    char* path = convert(windowsPath.c_str());
    if (!path)
        throw std::runtime_error("no Unix path for a test folder");
    std::string text(path);
    HeapFree(GetProcessHeap(), 0, path);
    return text;
}

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Writes the script into the folder and starts it with the Unix shell; it runs on its own.
bool runScript(const fs::path& dir, const std::string& name, const std::string& script)
{
    std::ofstream(dir / name, std::ios::binary) << "cd " << shellQuoted(unixPath(dir.wstring())) << " || exit 1\n"
                                                << script;
    std::wstring commandLine = L"sh " + fs::path(unixPath((dir / name).wstring())).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // A Unix program comes back without a process or thread handle to close.
    return CreateProcessW(L"Z:\\bin\\sh", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &started) != FALSE;
}

bool waitForFile(const fs::path& path, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int trustRoot(const char* verb, const fs::path& authority)
{
    return testsupport::runProgram(TRUST_ROOT_PATH, {verb, authority.string()});
}

// The authorities, their certificates, the revocation lists and their server, made once per test
// program. The authorities' keys go once the lists and certificates are signed: the prefix trusts
// one of them. The test program holds the folder's "alive" file open for its whole run, to be
// deleted as it is closed, which the system does however the program ends: when it has gone, the
// script stops the server and removes the folder, whether its making got through or not. The
// program never removes the folder beside it: remove_all spins when entries vanish under it.
const char* const kMakeCertificates = R"(set -e
finish() {
  while [ -e alive ]; do sleep 0.5; done
  if [ -n "${server:-}" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$PWD"
}
trap finish EXIT
# The authorities sign with RSA: Wine's check of an authority's ECDSA signature fails now and then
# (its chain check logs an invalid signature), which failed about one post in fifty at random.
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 2 -subj "/CN=Torvel test $1" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  mkdir -p "$1-db"; : >"$1-db/index.txt"; echo 01 >"$1-db/crlnumber"
  printf '[ca]\ndefault_ca=test\n[test]\ndatabase=%s\ncrlnumber=%s\ndefault_md=sha256\ndefault_crl_days=2\n' \
    "$PWD/$1-db/index.txt" "$PWD/$1-db/crlnumber" >"$1-db/ca.cnf"
  openssl ca -config "$1-db/ca.cnf" -gencrl -keyfile "$1.key" -cert "$1.pem" -out "$1-db/crl.pem" 2>/dev/null
  openssl crl -in "$1-db/crl.pem" -outform DER -out "crl/$1.crl"
}
issue() {  # folder name names authority
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\ncrlDistributionPoints=URI:http://127.0.0.1:%s/%s.crl\n' \
    "$3" "$CRL_PORT" "$4" >"$1/$2.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1/$2.key" -out "$1/$2.csr" \
    -subj "/CN=$2" 2>/dev/null
  openssl x509 -req -in "$1/$2.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 2 -out "$1/$2.pem" \
    -extfile "$1/$2.ext" 2>/dev/null
}
mkdir -p crl untrusted
authority trusted-ca
authority untrusted-ca
issue . localhost DNS:localhost,IP:127.0.0.1 trusted-ca
issue . other.example DNS:other.example trusted-ca
issue untrusted localhost DNS:localhost,IP:127.0.0.1 untrusted-ca
rm -f trusted-ca.key untrusted-ca.key
php -S "127.0.0.1:$CRL_PORT" -t crl >crl-server.log 2>&1 &
server=$!
# A revocation check that finds no server yet fails the request: the lists are served first.
i=0
until curl -s -o /dev/null "http://127.0.0.1:$CRL_PORT/trusted-ca.crl" || [ $i -ge 200 ]; do
  sleep 0.05; i=$((i + 1))
done
touch complete
)";

// The authorities' folder, of this process alone (Wine hands out process ids again), with its
// "alive" file held open until the object goes. Its script removes it once "alive" has gone; the
// object removes it only where no script took it over.
class AuthorityFolder {
public:
    AuthorityFolder()
        : path_(fs::temp_directory_path() /
                ("torvel-report-ca-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64())))
    {
        fs::create_directories(path_);
        alive_ = CreateFileW((path_ / "alive").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (alive_ == INVALID_HANDLE_VALUE)
            throw std::runtime_error("the authorities' folder has no \"alive\" file");
    }
    ~AuthorityFolder()
    {
        CloseHandle(alive_);
        std::error_code ignored;
        if (!takenOver_)
            fs::remove_all(path_, ignored);
    }
    AuthorityFolder(const AuthorityFolder&) = delete;
    AuthorityFolder& operator=(const AuthorityFolder&) = delete;

    const fs::path& path() const { return path_; }
    // A script that removes the folder once "alive" has gone runs.
    void takenOver() { takenOver_ = true; }

private:
    fs::path path_;
    HANDLE alive_ = INVALID_HANDLE_VALUE;
    bool takenOver_ = false;
};

class Authorities {
public:
    Authorities()
    {
        const fs::path& dir = dir_.path();
        const std::string script = "CRL_PORT=" + std::to_string(testsupport::refusedPort()) + "\n" + kMakeCertificates;
        if (!runScript(dir, "make.sh", script))
            throw std::runtime_error("the test authorities' script did not start");
        dir_.takenOver();
        if (!waitForFile(dir / "complete", std::chrono::seconds(60)))
            throw std::runtime_error("the test authorities were not made");
        if (trustRoot("add", dir / "trusted-ca.pem") != 0)
            throw std::runtime_error("the test authority could not be trusted");
        const std::string unix = unixPath(dir.wstring());
        made_ = Certificates{unix + "/trusted-ca.pem",         unix + "/localhost.pem",
                             unix + "/localhost.key",          unix + "/other.example.pem",
                             unix + "/other.example.key",      unix + "/untrusted/localhost.pem",
                             unix + "/untrusted/localhost.key"};
    }
    ~Authorities() { trustRoot("remove", dir_.path() / "trusted-ca.pem"); }
    const Certificates& made() const { return made_; }

private:
    AuthorityFolder dir_;
    Certificates made_;
};

}  // namespace

const Certificates& certificates()
{
    static const Authorities authorities;
    return authorities.made();
}

std::string HttpsReceiver::receiverDir() const { return unixPath(fs::path(dir_.path()).wstring()); }

bool HttpsReceiver::start(const std::vector<std::string>& arguments)
{
    if (!fs::exists(fs::path("Z:" + std::string(HTTPS_RECEIVER_PATH)))) {
        ADD_FAILURE() << HTTPS_RECEIVER_PATH << " is missing: the Linux build makes it";
        return false;
    }
    // The time limit ends a receiver whose test died without stopping it.
    std::string script = "echo $$ >pid\nexec timeout 900 " + shellQuoted(HTTPS_RECEIVER_PATH);
    for (const auto& argument : arguments)
        script += " " + shellQuoted(argument);
    return runScript(dir_.path(), "start.sh", script + " >receiver.log 2>&1\n");
}

void HttpsReceiver::stop()
{
    if (!fs::exists(fs::path(dir_.path()) / "pid"))
        return;
    const bool stopped =
        runScript(dir_.path(), "stop.sh",
                  "pid=$(cat pid)\nkill $pid 2>/dev/null\nwhile kill -0 $pid 2>/dev/null; do sleep 0.02; done\n"
                  "touch stopped\n") &&
        waitForFile(fs::path(dir_.path()) / "stopped", std::chrono::seconds(10));
    EXPECT_TRUE(stopped) << "the HTTPS receiver did not stop";
}

}  // namespace reporttest
