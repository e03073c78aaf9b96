// The editor's start-up sequence: the folder's lock, the names file (or the message on
// line 23 and the end of the program when it is missing), the rates file, and the save of
// the rates after every change.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "console/cp852_literal.h"
#include "console/data_files.h"
#include "console/process.h"
#include "console/text.h"
#include "editor/editor.h"
#include "editor/tables.h"
#include "editor_state.h"
#include "notice.h"
#include "owed_rows.h"

namespace rb {

namespace {

void MissingNames(int error);

// A names file read through a small buffer; a file that cannot be read (a folder, a disk
// error) is a names file that is not there.
class FileNameReader : public NameReader {
 public:
  explicit FileNameReader(int fd) : fd_(fd) {}
  int Peek() override {
    if (pos_ == size_ && !at_end_) {
      const ssize_t got = ActiveDataFiles().ReadReporting(fd_, buffer_, sizeof buffer_);
      if (got < 0) MissingNames(errno);
      size_ = static_cast<size_t>(got);
      pos_ = 0;
      at_end_ = size_ == 0;
    }
    return pos_ < size_ ? buffer_[pos_] : -1;
  }
  void Skip() override {
    if (Peek() >= 0) ++pos_;
  }

 private:
  int fd_;
  uint8_t buffer_[512];
  size_t size_ = 0;
  size_t pos_ = 0;
  bool at_end_ = false;
};

// Closes a descriptor left open when the program ends half way (a break during the
// start-up refresh); a normal close goes through CloseOrStop.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ActiveDataFiles().CloseQuietly(fd);
  }
  void Close(std::string_view name) {
    int f = fd;
    fd = -1;
    ActiveDataFiles().CloseOrStop(f, name);
  }
};

// Ends the program when another program holds the table: it shows who, waits for a key
// and ends with status 1, before anything is read, sent or saved. A "kursy.dat" (or lock
// file) that is something the editor does not use stops it at once, naming what it found.
void LockTheTable() {
  const TableLock lock = ActiveDataFiles().LockTable(kRatesFile);
  if (lock.state == TableLock::State::Refused) {
    RuntimeError(lock.error, lock.subject + ": " + lock.found);
  }
  if (lock.state != TableLock::State::Busy) {
    // Held until the program ends, and so is where the table is; where it cannot be locked
    // (no write access to the folder, no locks on its file system) the editor runs
    // without, and sweeps nothing.
    AtProgramExit([] { ActiveDataFiles().UnlockTable(); });
    return;
  }
  static constexpr Cp852Text kInUse = Cp852("Zbiór kursy.dat jest już otwarty w innym programie");
  // The holder as the system tells it: its process, its user, and its program only when
  // that is one of rateboard's own.
  std::string who;
  std::string plain_who;
  if (lock.holder != 0) {
    std::string facts = "PID " + std::to_string(lock.holder);
    if (!lock.holder_user.empty()) facts += ", " + lock.holder_user;
    who = ": " + (lock.holder_name.empty() ? "" : lock.holder_name + " ") + "(" + SafeCp852(facts) +
          ")";
    plain_who = " (" + (lock.holder_name.empty() ? "" : lock.holder_name + ", ") +
                PrintableUtf8(facts) + ")";
  }
  MoveCursor(1, 23);
  PutText("\a" + std::string(kInUse.view()) + who);
  NewLine();
  PutText("Nacisnij dowolny klawisz");
  ReadKey();  // any key
  const std::string program = ProgramName().empty() ? "rateedit" : ProgramName();
  throw ProgramExit{1, "", program + ": kursy.dat: in use by another program" + plain_who + "\n"};
}

// The message names the file and the folder it was looked for in.
void MissingNames(int error) {
  char folder[4096];
  const bool known = getcwd(folder, sizeof folder) != nullptr;
  MoveCursor(1, 23);
  PutText("\a" + MissingNamesText(known ? folder : "", error));
  NewLine();
  PutText("Nacisnij dowolny klawisz");
  ReadKey();  // any key
  // A failed start ends with status 1, so that a script sees it as a failure, and one plain
  // line on standard error names the file, the folder and the cause.
  const std::string program = ProgramName().empty() ? "rateedit" : ProgramName();
  const std::string where = known ? PrintableUtf8(folder) : "the current folder";
  throw ProgramExit{1, "",
                    program + ": cannot read " + kNamesFile + " in " + where + ": " +
                        std::strerror(error) +
                        " (the currency names are read from the folder the editor starts in)\n"};
}

}  // namespace

void LoadTables(EditorState& state) {
  LockTheTable();
  for (int row = 1; row <= 20; ++row) state.names[row].Store(std::string(kNameLength, ' '));

  OpenFile names;
  names.fd = ActiveDataFiles().OpenReporting(kNamesFile, O_RDONLY);
  if (const int error = IoResultCode(); error != 0) MissingNames(error);
  FileNameReader reader(names.fd);
  ReadNames(reader, state.names);
  names.Close(kNamesFile);

  OpenFile rates;
  rates.fd = ActiveDataFiles().OpenReporting(kRatesFile, O_RDWR);
  int error = IoResultCode();
  bool read_only = false;
  if (error == EACCES || error == EPERM || error == EROFS) {
    // Readable but not writable: the rates are shown and sent, and line 1 says that
    // changes cannot be saved.
    rates.fd = ActiveDataFiles().OpenReporting(kRatesFile, O_RDONLY);
    const int read_error = IoResultCode();
    read_only = read_error == 0;
    error = read_error;
  }
  if (error == ENOENT) {
    // Only a missing file means no rates yet.
    for (RateRow& r : state.rates.rows) {
      r.buy.Store("       ");
      r.sell.Store("       ");
    }
    return;
  }
  // A file that is there but cannot be opened (a disk error, no read access, a folder) is
  // never taken for a missing one: its rates would be saved over with blanks.
  if (error != 0) RuntimeError(error, std::string(kRatesFile) + ": open");
  ActiveDataFiles().ReadOrStop(rates.fd, RatesBytes(state.rates), kRatesFileSize, kRatesFile);
  // A length byte that something else wrote above 7 is cut to the slot.
  CutLengthsToSlots(state.rates);
  rates.Close(kRatesFile);
  if (read_only) SetNotice(state.notices, NoticeKind::RatesFile, ReadOnlyNoticeText());
  // Every named row is owed to the board: the key loop sends them, in ascending order,
  // once the grid shows, so that a line that fails holds up nothing.
  OweNamedRows(state);
}

void SaveRates(const RateTable& rates) {
  ActiveDataFiles().ReplaceFileWhole(kRatesFile, RatesBytes(rates), kRatesFileSize);
}

}  // namespace rb
