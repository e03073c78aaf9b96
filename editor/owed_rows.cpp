#include "owed_rows.h"

#include <array>
#include <optional>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "editor/tables.h"
#include "notice.h"

namespace rb {

namespace {

std::array<bool, kBoardRows + 1> owed{};  // by board row 1..24
std::optional<LinkFailure> last_failure;  // the cause, while rows are owed after a failure
std::chrono::nanoseconds next_try{0};     // on the active clock

bool Named(int row) {
  return Names[row].length != 0;
}

}  // namespace

void OweNamedRows() {
  for (int row = 1; row <= kBoardRows; ++row) owed[static_cast<size_t>(row)] = Named(row);
  next_try = ActiveClock().Now();
}

bool RowOwed(int row) {
  return owed[static_cast<size_t>(row)];
}

int OwedRowCount() {
  int n = 0;
  for (int row = 1; row <= kBoardRows; ++row) n += owed[static_cast<size_t>(row)];
  return n;
}

bool SendBoardRow(int row) {
  SendRow(static_cast<uint8_t>(row), Rates[row].buy.Text(), Rates[row].sell.Text());
  const std::optional<LinkFailure> failure = LastFrameFailure();
  owed[static_cast<size_t>(row)] = failure.has_value();
  if (failure) {
    last_failure = failure;
    next_try = ActiveClock().Now() + kRetryInterval;
    return false;
  }
  // The line works again: what else is owed goes out at the next key wait.
  if (OwedRowCount() == 0) {
    last_failure.reset();
  } else {
    next_try = ActiveClock().Now();
  }
  return true;
}

void ShowLineState() {
  const int missing = OwedRowCount();
  if (missing > 0 && last_failure) {
    SetNotice(NoticeKind::Link, LineNoticeText(*last_failure, missing));
  } else {
    ClearNotice(NoticeKind::Link);
  }
  ShowNotices();
}

CatchUp SendOwedRows() {
  const int total = OwedRowCount();
  int sent = 0;
  for (int row = 1; row <= kBoardRows; ++row) {
    if (!RowOwed(row)) continue;
    if (KeyWithin(std::chrono::nanoseconds::zero())) {
      ShowNotices();
      return CatchUp::KeyWaiting;
    }
    // While the notice is up, its count goes down row by row; else the progress shows.
    if (!last_failure) ShowRefreshProgress(++sent, total);
    const bool through = SendBoardRow(row);
    ShowLineState();
    if (!through) {
      ShowNotices();
      return CatchUp::Failed;
    }
  }
  ShowNotices();
  return CatchUp::Done;
}

void AwaitKeyOrCatchUp() {
  while (OwedRowCount() > 0) {
    const auto now = ActiveClock().Now();
    if (now >= next_try) {
      if (SendOwedRows() == CatchUp::KeyWaiting) return;
      continue;
    }
    if (KeyWithin(next_try - now)) return;
  }
}

void ClearOwedRows() {
  owed.fill(false);
  last_failure.reset();
  next_try = std::chrono::nanoseconds{0};
}

}  // namespace rb
