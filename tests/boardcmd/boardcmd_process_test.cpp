// boardcmd as users run it: a real process per command line, its serial port a pty whose
// master side this test reads. Each case checks the bytes that arrive on the line, what the
// tool printed on standard output and standard error, and its exit status.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_dir.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// What the tool prints for a bad command line, as a UTF-8 terminal shows it: BEL first,
// CR LF after lines 1 to 24, the blank line made by the LF before the prompt.
const char kHelpUtf8[] =
    "\aProcedura wymaga nastepujacych parametrow : \r\n"
    " - Pierwszy parametr numer portu szeregowego 0 - COM1, 1 - COM2, 2 - COM3, 3 - COM4\r\n"
    " - Drugi parametr numer wiersza\r\n"
    "   1 - 32   : wiersze tablicy\r\n"
    "             - parametr 3 kurs skupu z kropka po groszach\r\n"
    "             - parametr 4 kurs sprzedazy z kropka po groszach\r\n"
    "               jezeli po kursie sprzedazy wystepuje kropka\r\n"
    "               to wyswietlany jest brak sprzedazy\r\n"
    "   33,35,37 : uruchomienie testu tablicy\r\n"
    "   34,36,38 : wylaczenie testu tablicy\r\n"
    "   39       : sterowanie wyswietlacza należności\r\n"
    "             - parametr 3 wyswietlane dane string\r\n"
    "   40       : wyswietlenie danych producenta\r\n"
    "   41       : ustawienie zegara\r\n"
    "   65 - 88  : wyswietlenie kursora\r\n"
    "             - parametr 3 kolumna kursora\r\n"
    "   90       : wylaczenie kursora\r\n"
    "   91       : wyslanie cyfry pod kursor\r\n"
    "   92       : zmiana stanu kropki pod kursorem\r\n"
    "   93       : zmiana stanu brak pod kursorem\r\n"
    "   127      : ustwaienie predkosci przesuwu wyswietlacza napisow\r\n"
    "   128      : wyslanie pliku z tekstem do wyswietlacza napisow\r\n"
    " Wszystkie parametry sa ciagami znakow ASCII\r\n"
    " Aby wygasic kurs nalezy wprowadzic 0\r\n"
    "\nNacisnij cos";

enum class Printed { Nothing, Help, RuntimeError };

struct ToolCase {
  std::string name;
  std::vector<std::string> args;  // "@dir" stands for the case's temporary directory
  int pty_port = -1;              // the COM port (0..3) whose device is the pty; -1: all four
  std::optional<std::string> stdin_text = std::nullopt;  // none: standard input is /dev/null
  std::optional<std::string> file = std::nullopt;        // written to @dir/upload.txt
  int status = 0;
  Printed printed = Printed::Nothing;
  int runtime_code = 0;
  std::string stderr_text = "";  // exact, "@dir" substituted
  Bytes bytes = {};
  bool clock = false;          // the bytes are a clock frame of the time of the run
  std::string com1 = "";       // COM1's device instead of the pty ("@dir/..."); the others missing
  bool unprivileged = false;   // run as nobody when the test runs as root
  size_t interrupt_after = 0;  // SIGINT to the tool once this many bytes have arrived (0: none)
};

// gtest names a failing case by this instead of dumping its bytes.
void PrintTo(const ToolCase& t, std::ostream* os) {
  *os << t.name;
}

Bytes Command(uint8_t address) {
  Bytes b(11, 0);
  b[0] = address;
  return b;
}

const Bytes kBlankRow1 = {0, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
// Row 11: its address byte is a line feed, which must reach the line untranslated.
const Bytes kRow11 = {10, 15, 15, 20, 1, 5, 15, 15, 20, 2, 21};

std::vector<ToolCase> Cases() {
  std::vector<ToolCase> c;
  // A wrong command line: the board's help on standard output and status 2 as ever, and
  // first one line on standard error naming the argument and what is wrong with it.
  auto help = [&c](const std::string& name, std::vector<std::string> args,
                   const std::string& fault) {
    ToolCase t{name, std::move(args)};
    t.status = 2;
    t.printed = Printed::Help;
    t.stderr_text = "boardcmd: " + fault + "\n";
    c.push_back(t);
  };
  help("NoArguments", {}, "the port and the command number are missing");
  help("OneArgument", {"0"}, "the command number is missing");
  help("Port4", {"4", "1"}, "port 4 does not exist (0..3)");
  help("Port5", {"5", "1"}, "port 5 does not exist (0..3)");
  help("PortMinus1", {"-1", "1"}, "port -1 does not exist (0..3)");
  help("PortX", {"x", "1"}, "port 'x' is not a number");
  help("Port1x", {"1x", "1"}, "port '1x' is not a number");
  help("Port256", {"256", "1"}, "port 256 does not exist (0..3)");
  help("PortBadBeforeBadCommand", {"9", "hello"}, "port 9 does not exist (0..3)");
  help("PortWithoutCommand", {"x"}, "port 'x' is not a number");
  for (const char* n : {"0", "39", "42", "89", "94", "99", "129", "257", "$FF"}) {
    help("Command" + std::string(n[0] == '$' ? "HexFF" : n), {"0", n},
         std::string(n) + " is not a board command");
  }
  help("CommandHello", {"0", "hello"}, "'hello' is not a number");
  help("Command1x", {"0", "1x"}, "'1x' is not a number");
  // Bytes that are not UTF-8 are shown escaped, never raw on the terminal (a control byte
  // ends an argument, as a blank does).
  help("CommandNotUtf8", {"0", "h\xe9llo"}, "'h\\xE9llo' is not a number");
  // A long argument is named by its first 32 bytes, cut where a character starts.
  help("CommandLong", {"0", std::string(5000, 'A')},
       "'" + std::string(32, 'A') + "...' is not a number");
  help("CommandLongCutBeforeACharacter", {"0", std::string(31, 'A') + "\xc5\xbc" + "B"},
       "'" + std::string(31, 'A') + "...' is not a number");
  help("PortLongNumber", {std::string(40, '0') + "5", "1"},
       "port " + std::string(32, '0') + "... does not exist (0..3)");
  {
    ToolCase t{"HelpEndsAtEnter", {"0", "0"}};
    t.stdin_text = "anything\nmore\n";
    t.stderr_text = "boardcmd: 0 is not a board command\n";
    t.status = 2;
    t.printed = Printed::Help;
    c.push_back(t);
  }

  auto sent = [&c](const std::string& name, std::vector<std::string> args, int port, Bytes bytes) {
    ToolCase t{name, std::move(args), port};
    t.bytes = std::move(bytes);
    c.push_back(t);
  };
  sent("PortPlus2IsCom3", {"+2", "33"}, 2, Command(32));
  sent("PortDollar3IsCom4", {"$3", "34"}, 3, Command(33));
  sent("RowWithoutRates", {"0", "1"}, 0, kBlankRow1);
  sent("RowWithRates", {"0", "11", "4.15", "4.25."}, 0, kRow11);
  sent("RowFrom48", {"1", "48", "12.3456", "-1.5"}, 1, {47, 1, 3, 4, 5, 6, 15, 15, 14, 17, 5});
  sent("HexCommand32", {"0", "$20", "1,25"}, 0, {31, 15, 15, 17, 2, 5, 15, 15, 15, 15, 15});
  sent("Row78", {"0", "78", "3"}, 0, {77, 15, 15, 15, 15, 3, 15, 15, 15, 15, 15});
  sent("Row91", {"3", "91", "7", "1"}, 3, {90, 15, 15, 15, 15, 7, 15, 15, 15, 15, 1});
  for (int n : {33, 34, 35, 36, 37, 38, 40, 90, 92, 93}) {
    sent("Command" + std::to_string(n), {"0", std::to_string(n)}, 0,
         Command(static_cast<uint8_t>(n - 1)));
  }
  sent("Speed", {"0", "127", "5", "20"}, 0, {127, 130, 5, 20, 0, 0, 0, 0, 0, 0, 131});
  sent("SpeedLow8Bits", {"1", "127", "-1", "300"}, 1, {127, 130, 255, 44, 0, 0, 0, 0, 0, 0, 131});
  sent("SpeedNotNumbers", {"0", "127", "fast"}, 0, {127, 130, 0, 0, 0, 0, 0, 0, 0, 0, 131});
  sent("FifthArgumentIgnored", {"0", "11", "4.15", "4.25.", "9.99", "$FF"}, 0, kRow11);
  {
    ToolCase t{"Clock", {"2", "41", "5", "6"}, 2};
    t.clock = true;
    c.push_back(t);
  }
  {
    // Nine bytes: a full block, a block with one byte, the end block.
    ToolCase t{"UploadFile", {"0", "128", "@dir/upload.txt"}, 0};
    t.file = std::string("Kurs\nEUR\x01", 9);
    // clang-format off
    t.bytes = {128, 130, 'K', 'u', 'r', 's', '\n', 'E', 'U', 'R', 131,
               129, 130, 1,   0,   0,   0,   0,    0,   0,   0,   131,
               130, 130, 0,   0,   0,   0,   0,    0,   0,   0,   131};
    // clang-format on
    c.push_back(t);
  }
  {
    ToolCase t{"UploadStandardInput", {"1", "128"}, 1};
    t.stdin_text = "KURSY";
    // clang-format off
    t.bytes = {128, 130, 'K', 'U', 'R', 'S', 'Y', 0, 0, 0, 131,
               129, 130, 0,   0,   0,   0,   0,   0, 0, 0, 131};
    // clang-format on
    c.push_back(t);
  }
  {
    ToolCase t{"UploadEmptyStandardInput", {"0", "128"}, 0};
    t.bytes = {128, 130, 0, 0, 0, 0, 0, 0, 0, 0, 131};
    c.push_back(t);
  }
  // Past 1016 bytes the board takes nothing more: the first 1016 are sent, standard error
  // tells how many were not, and the status stays 0.
  auto full_upload = [](char fill) {
    Bytes b;
    for (int block = 0; block < 127; ++block) {
      b.push_back(static_cast<uint8_t>(128 + block));
      b.push_back(130);
      for (int k = 0; k < 8; ++k) b.push_back(static_cast<uint8_t>(fill));
      b.push_back(131);
    }
    return b;  // 127 full blocks leave no number for an end block
  };
  {
    ToolCase t{"UploadFileOverTheLimit", {"0", "128", "@dir/upload.txt"}, 0};
    t.file = std::string(1100, 'k');
    t.bytes = full_upload('k');
    t.stderr_text =
        "boardcmd: warning: @dir/upload.txt: the board takes 1016 bytes; 84 bytes after them "
        "not sent\n";
    c.push_back(t);
  }
  {
    ToolCase t{"UploadStandardInputOneByteOver", {"0", "128"}, 0};
    t.stdin_text = std::string(1017, 's');
    t.bytes = full_upload('s');
    t.stderr_text =
        "boardcmd: warning: standard input: the board takes 1016 bytes; 1 byte after them not "
        "sent\n";
    c.push_back(t);
  }
  {
    ToolCase t{"UploadFileOfExactlyTheLimit", {"0", "128", "@dir/upload.txt"}, 0};
    t.file = std::string(1016, 'e');
    t.bytes = full_upload('e');
    c.push_back(t);
  }
  {
    ToolCase t{"UploadMissingFile", {"0", "128", "@dir/none.txt"}, -1};
    t.status = 2;
    t.printed = Printed::RuntimeError;
    t.runtime_code = 2;
    t.stderr_text = "boardcmd: cannot open @dir/none.txt: No such file or directory\n";
    c.push_back(t);
  }
  auto link_failure = [&c](const std::string& name, const std::string& device, int error,
                           const std::string& stderr_text) {
    ToolCase t{name, {"0", "33"}};
    t.com1 = device;
    t.status = error;
    t.printed = Printed::RuntimeError;
    t.runtime_code = error;
    t.stderr_text = stderr_text;
    c.push_back(t);
  };
  link_failure("MissingDevice", "@dir/no-such-tty", ENOENT,
               "boardcmd: COM1 (@dir/no-such-tty): cannot open: No such file or directory\n");
  link_failure("DeviceNotATty", "@dir/plain", ENOTTY,
               "boardcmd: COM1 (@dir/plain): cannot set up the line: Inappropriate ioctl for "
               "device\n");
  link_failure("DeviceWithoutPermission", "@dir/locked", EACCES,
               "boardcmd: COM1 (@dir/locked): cannot open: Permission denied (its folder bars "
               "this user: see the permission checks in CONNECTING.md)\n");
  c.back().unprivileged = true;
  link_failure("DeviceNameWithControlBytes", "@dir/\x1b[2J", ENOENT,
               "boardcmd: COM1 (@dir/\\x1B[2J): cannot open: No such file or "
               "directory\n");
  return c;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Substitute(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("@dir")) != std::string::npos;) text.replace(at, 4, dir);
  return text;
}

struct RunResult {
  int status = -1;
  std::string out, err;
  Bytes line;
  time_t started = 0, ended = 0;
};

// A fresh temporary directory with a pty for the serial line; the tool runs as a child with
// its COM ports in the environment and its standard streams on files.
class Sandbox {
 public:
  Sandbox() {
    dir_ = rb::MakeTestDir("boardcmd-proc");
    // COM1 stand-ins that are no serial device: a plain file and one nobody may open.
    std::ofstream(dir_ + "/plain").put('x');
    std::ofstream(dir_ + "/locked").put('x');
    chmod((dir_ + "/locked").c_str(), 0);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      char path[128];
      if (ptsname_r(master_, path, sizeof path) == 0) slave_path_ = path;
      // Held open here so the line never hangs up between the tool's opens and closes.
      slave_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~Sandbox() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    rb::RemoveTestDir(dir_);
  }
  bool Ready() const { return !dir_.empty() && slave_ >= 0; }
  const std::string& dir() const { return dir_; }
  const std::string& slave_path() const { return slave_path_; }

  // boardcmd with these arguments in the background, COM1 the pty, no input or output.
  pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> all{BOARDCMD_PATH};
    for (const std::string& a : args) all.push_back(Substitute(a, dir_));
    std::vector<std::string> env{"TZ=UTC", "RATEBOARD_COM1=" + slave_path_};
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }
  // Reads the line until every child has ended and nothing more comes; each child's exit
  // status and the seconds from `start` to its end.
  struct Ended {
    int status = -1;
    double seconds = 0;
  };
  Bytes Collect(const std::vector<pid_t>& pids, std::vector<Ended>& ended,
                std::chrono::steady_clock::time_point start) {
    Bytes line;
    ended.assign(pids.size(), Ended{});
    std::vector<bool> done(pids.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    size_t left = pids.size();
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, left == 0 ? 300 : 20) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) line.insert(line.end(), buf, buf + n);
        continue;
      }
      if (left == 0) break;
      for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        if (!done[i] && waitpid(pids[i], &status, WNOHANG) == pids[i]) {
          done[i] = true;
          --left;
          ended[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          ended[i].seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        for (size_t i = 0; i < pids.size(); ++i) {
          if (!done[i]) {
            kill(pids[i], SIGKILL);
            waitpid(pids[i], nullptr, 0);
          }
        }
        ADD_FAILURE() << "a boardcmd did not end";
        break;
      }
    }
    return line;
  }

  RunResult Run(const ToolCase& t) {
    RunResult r;
    if (t.file) std::ofstream(dir_ + "/upload.txt", std::ios::binary) << *t.file;
    std::string stdin_path = "/dev/null";
    if (t.stdin_text) {
      stdin_path = dir_ + "/stdin.txt";
      std::ofstream(stdin_path, std::ios::binary) << *t.stdin_text;
    }

    std::vector<std::string> args{BOARDCMD_PATH};
    for (const std::string& a : t.args) args.push_back(Substitute(a, dir_));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "RATEBOARD_", 10) != 0 && std::strncmp(*e, "TZ=", 3) != 0) {
        env.push_back(*e);
      }
    }
    env.push_back("TZ=UTC");
    for (int port = 0; port < 4; ++port) {
      const bool pty = t.com1.empty() && (t.pty_port < 0 || t.pty_port == port);
      std::string device = pty ? slave_path_ : dir_ + "/no-com" + std::to_string(port + 1);
      if (port == 0 && !t.com1.empty()) device = Substitute(t.com1, dir_);
      env.push_back("RATEBOARD_COM" + std::to_string(port + 1) + "=" + device);
    }
    const bool drop_root = t.unprivileged && geteuid() == 0;
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err =
        open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) return r;

    r.started = time(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // nobody cannot enter the test's private directory, let alone open the device there.
      if (drop_root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    close(err);
    if (pid < 0) return r;

    // Collect the line until the tool has ended and nothing more arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    bool interrupted = false;
    int status = 0;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      const int ready = poll(&p, 1, ended ? 200 : 50);
      if (ready > 0 && (p.revents & POLLIN)) {
        uint8_t buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) r.line.insert(r.line.end(), buf, buf + n);
        if (t.interrupt_after > 0 && !interrupted && r.line.size() >= t.interrupt_after) {
          kill(pid, SIGINT);
          interrupted = true;
        }
        continue;
      }
      if (ended) break;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        r.ended = time(nullptr);
      } else if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "boardcmd did not end";
        return r;
      }
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(dir_ + "/stdout.txt");
    r.err = ReadAll(dir_ + "/stderr.txt");
    return r;
  }

 private:
  std::string dir_;
  std::string slave_path_;
  int master_ = -1;
  int slave_ = -1;
};

int FromBcd(uint8_t b) {
  return (b >> 4) * 10 + (b & 15);
}

// The clock frame: address 40, six BCD bytes of a second during the run, four zeros.
void ExpectClockFrame(const Bytes& line, time_t started, time_t ended) {
  ASSERT_EQ(line.size(), 11u);
  EXPECT_EQ(line[0], 40);
  for (size_t i = 1; i <= 6; ++i) {
    EXPECT_LE(line[i] >> 4, 9) << "byte " << i + 1 << " is no BCD";
    EXPECT_LE(line[i] & 15, 9) << "byte " << i + 1 << " is no BCD";
  }
  for (size_t i = 7; i < 11; ++i) EXPECT_EQ(line[i], 0);
  tm t{};
  t.tm_sec = FromBcd(line[1]);
  t.tm_min = FromBcd(line[2]);
  t.tm_hour = FromBcd(line[3]);
  t.tm_mday = FromBcd(line[4]);
  t.tm_mon = FromBcd(line[5]) - 1;
  t.tm_year = FromBcd(line[6]) + 100;
  const time_t sent = timegm(&t);
  EXPECT_GE(sent, started);
  EXPECT_LE(sent, ended);
}

class BoardCmdProcess : public ::testing::TestWithParam<ToolCase> {};

TEST_P(BoardCmdProcess, SendsPrintsAndExitsAsExpected) {
  const ToolCase& t = GetParam();
  Sandbox box;
  ASSERT_TRUE(box.Ready()) << "no temporary directory or pty";
  const RunResult r = box.Run(t);
  if (t.unprivileged && geteuid() == 0 && (r.status == 126 || r.status == 127)) {
    GTEST_SKIP() << "the tool cannot be run as nobody from this build directory";
  }

  EXPECT_EQ(r.status, t.status);
  switch (t.printed) {
    case Printed::Nothing:
      EXPECT_EQ(r.out, "");
      break;
    case Printed::Help:
      EXPECT_EQ(r.out, kHelpUtf8);
      break;
    case Printed::RuntimeError: {
      char head[32];
      std::snprintf(head, sizeof head, "Runtime error %03d at ", t.runtime_code);
      EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
      // "Runtime error NNN at SSSS:OOOO." and CR LF
      ASSERT_EQ(r.out.size(), std::strlen(head) + 12);
      EXPECT_EQ(r.out.substr(r.out.size() - 3), ".\r\n");
      break;
    }
  }
  EXPECT_EQ(r.err, Substitute(t.stderr_text, box.dir()));
  if (t.clock) {
    ExpectClockFrame(r.line, r.started, r.ended);
  } else {
    EXPECT_EQ(r.line, t.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, BoardCmdProcess, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ToolCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace

namespace rb::test {
namespace {

// Ctrl-C during a long upload ends the tool between two frames: status 255 and "^C", every
// frame on the line whole, and the rest of the upload not sent.
TEST(BoardCmdBreak, InterruptedUploadEndsBetweenFrames) {
  Sandbox box;
  ASSERT_TRUE(box.Ready()) << "no temporary directory or pty";
  ToolCase t{"UploadInterrupted", {"0", "128", "@dir/upload.txt"}, 0};
  t.file = std::string(1016, 'x');
  t.interrupt_after = 3 * 11 + 4;  // in the middle of the fourth frame
  const RunResult r = box.Run(t);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "^C\n");
  ASSERT_EQ(r.line.size() % 11, 0u) << "a frame was cut";
  EXPECT_GE(r.line.size(), 4u * 11u);
  EXPECT_LT(r.line.size(), 20u * 11u) << "the upload went on after the break";
  for (size_t f = 0; f < r.line.size() / 11; ++f) {
    EXPECT_EQ(r.line[f * 11], 128 + f);
    EXPECT_EQ(r.line[f * 11 + 1], 130);
    EXPECT_EQ(r.line[f * 11 + 10], 131);
  }
}

}  // namespace
}  // namespace rb::test

namespace rb::test {
namespace {

// Whether process pid holds path open and sleeps (in a wait, not on its way to one).
bool WaitsWithOpen(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string field;
  // pid (comm) state ...: the state follows the last ')'.
  std::getline(stat, field);
  const size_t paren = field.rfind(')');
  if (paren == std::string::npos || paren + 2 >= field.size() || field[paren + 2] != 'S')
    return false;
  for (int fd = 0; fd < 64; ++fd) {
    char target[4096];
    const std::string link = proc + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// An upload from a FIFO that nobody writes to waits for its writer; a signal ends that wait
// at once, before the line is touched (COM1 is missing, so any frame would be a runtime stop).
TEST(BoardCmdBreak, SignalEndsTheWaitForAnUploadsWriter) {
  const std::string dir = MakeTestDir("boardcmd-fifo");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/message";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string com1 = std::string("RATEBOARD_COM1=") + dir + "/no-such-device";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    char* argv[] = {const_cast<char*>(BOARDCMD_PATH), const_cast<char*>("0"),
                    const_cast<char*>("128"), const_cast<char*>(fifo.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(com1.c_str()), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The tool has its signal flags before it opens the upload; once it holds the FIFO open
  // and sleeps, it waits for the writer.
  char* real = realpath(fifo.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string fifo_path = real;
  free(real);
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!WaitsWithOpen(pid, fifo_path) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(WaitsWithOpen(pid, fifo_path)) << "boardcmd never waited for the FIFO's writer";
  kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "boardcmd did not end at SIGTERM";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  RemoveTestDir(dir);
}

}  // namespace
}  // namespace rb::test

namespace rb::test {
namespace {

using Frame = std::vector<uint8_t>;

std::vector<Frame> FramesOf(const Bytes& line) {
  EXPECT_EQ(line.size() % 11, 0u) << "a frame was cut";
  std::vector<Frame> frames;
  for (size_t i = 0; i + 11 <= line.size(); i += 11) {
    frames.emplace_back(line.begin() + static_cast<long>(i),
                        line.begin() + static_cast<long>(i) + 11);
  }
  return frames;
}

bool IsTextFrame(const Frame& f) {
  return f[0] >= 128 && f[0] <= 254 && f[1] == 130 && f[10] == 131;
}

// The line is shared frame by frame: a row sent while a 1016-byte upload (127 blocks, about
// 14.5 s) goes out gets through at once, whole, between two of its blocks; the upload
// still sends every block, in order.
TEST(BoardCmdSharing, RowGoesOutBetweenTheBlocksOfAnUpload) {
  Sandbox box;
  ASSERT_TRUE(box.Ready()) << "no temporary directory or pty";
  std::string text(1016, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::ofstream(box.dir() + "/upload.txt", std::ios::binary) << text;

  const auto start = std::chrono::steady_clock::now();
  const pid_t upload = box.Spawn({"0", "128", "@dir/upload.txt"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto row_start = std::chrono::steady_clock::now();
  const pid_t row = box.Spawn({"0", "5", "7.77", "8.88"});
  std::vector<Sandbox::Ended> ended;
  const Bytes line = box.Collect({upload, row}, ended, start);

  EXPECT_EQ(ended[0].status, 0) << "the upload";
  EXPECT_EQ(ended[1].status, 0) << "the row";
  const double row_took =
      ended[1].seconds - std::chrono::duration<double>(row_start - start).count();
  EXPECT_LT(row_took, 2.0) << "the row waited for the whole upload";
  const std::vector<Frame> frames = FramesOf(line);
  ASSERT_EQ(frames.size(), 128u);
  const Frame row5 = {4, 15, 15, 23, 7, 7, 15, 15, 24, 8, 8};
  size_t row_at = frames.size();
  uint8_t next_block = 128;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == row5) {
      row_at = i;
      continue;
    }
    ASSERT_TRUE(IsTextFrame(frames[i])) << "frame " << i << " is neither the row nor a block";
    EXPECT_EQ(frames[i][0], next_block) << "blocks out of order";
    EXPECT_TRUE(std::equal(frames[i].begin() + 2, frames[i].begin() + 10,
                           text.begin() + 8 * (next_block - 128)));
    ++next_block;
  }
  EXPECT_EQ(next_block, 255) << "every block of the upload";
  EXPECT_GT(row_at, 0u);
  EXPECT_LT(row_at, frames.size() - 1) << "the row came between two blocks";
}

// Two uploads started together: both go through, and the blocks of one never come between
// the blocks of the other.
TEST(BoardCmdSharing, TwoUploadsNeverMixTheirBlocks) {
  Sandbox box;
  ASSERT_TRUE(box.Ready()) << "no temporary directory or pty";
  std::ofstream(box.dir() + "/a.txt", std::ios::binary) << std::string(200, 'A');
  std::ofstream(box.dir() + "/b.txt", std::ios::binary) << std::string(200, 'B');
  const auto start = std::chrono::steady_clock::now();
  const pid_t a = box.Spawn({"0", "128", "@dir/a.txt"});
  const pid_t b = box.Spawn({"0", "128", "@dir/b.txt"});
  std::vector<Sandbox::Ended> ended;
  const Bytes line = box.Collect({a, b}, ended, start);
  unlink((box.dir() + "/a.txt").c_str());
  unlink((box.dir() + "/b.txt").c_str());

  EXPECT_EQ(ended[0].status, 0);
  EXPECT_EQ(ended[1].status, 0);
  const std::vector<Frame> frames = FramesOf(line);
  ASSERT_EQ(frames.size(), 52u) << "25 blocks and the end frame, twice";
  // Whichever went first: 26 frames of one upload, then 26 of the other, each numbered
  // 128..153 with its own letter (the end frame carries zeros).
  for (size_t half = 0; half < 2; ++half) {
    const uint8_t letter = frames[half * 26][2];
    EXPECT_TRUE(letter == 'A' || letter == 'B');
    for (size_t k = 0; k < 26; ++k) {
      const Frame& f = frames[half * 26 + k];
      EXPECT_EQ(f[0], 128 + k);
      ASSERT_TRUE(IsTextFrame(f));
      EXPECT_EQ(f[2], k < 25 ? letter : 0) << "upload " << half << " block " << k;
    }
  }
  EXPECT_NE(frames[0][2], frames[26][2]) << "both uploads went out";
}

}  // namespace
}  // namespace rb::test

namespace rb::test {
namespace {

// A row behind a line that another program holds (and never lets go): Ctrl-C ends the
// wait at once, with the break's status and nothing sent.
TEST(BoardCmdSharing, CtrlCEndsTheWaitForABusyLine) {
  Sandbox box;
  ASSERT_TRUE(box.Ready()) << "no temporary directory or pty";
  const int holder = open(box.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t row = box.Spawn({"0", "5", "7.77", "8.88"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  kill(row, SIGINT);
  const auto interrupted = std::chrono::steady_clock::now();
  std::vector<Sandbox::Ended> ended;
  const Bytes line = box.Collect({row}, ended, start);
  close(holder);
  EXPECT_EQ(ended[0].status, 255);
  EXPECT_LT(ended[0].seconds - std::chrono::duration<double>(interrupted - start).count(), 0.5);
  EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace rb::test
