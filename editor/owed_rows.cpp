#include "owed_rows.h"

#include <algorithm>
#include <cerrno>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "editor/tables.h"
#include "editor_state.h"
#include "notice.h"

namespace rb {

namespace {

bool Named(const EditorState& state, int row) {
  return state.names[row].length != 0;
}

// The row whose frame goes next: the first committed row still owed, else the lowest owed.
int NextRow(const EditorState& state) {
  for (const int row : state.feed.committed) {
    if (RowOwed(state, row)) return row;
  }
  for (int row = 1; row <= kBoardRows; ++row) {
    if (RowOwed(state, row)) return row;
  }
  return 0;
}

void Forget(BoardFeed& feed, int row) {
  feed.committed.erase(std::remove(feed.committed.begin(), feed.committed.end(), row),
                       feed.committed.end());
}

// The frame of `row` did not go (or went away in its pause): the row stays owed, the
// failure is the notice's cause, and the next try comes after the retry interval.
void Failed(EditorState& state, int row, const LinkFailure& failure) {
  BoardFeed& feed = state.feed;
  feed.owed[static_cast<size_t>(row)] = true;
  feed.last_failure = failure;
  feed.failing = true;
  feed.next_try = ActiveClock().Now() + kRetryInterval;
  feed.busy_since.reset();
  feed.run_total = feed.run_sent = 0;
  ShowLineState(state);
}

// A frame went: the row is off the set; while the notice is up its count goes down row by
// row, else the progress shows on line 1.
void Went(EditorState& state, int row) {
  BoardFeed& feed = state.feed;
  feed.owed[static_cast<size_t>(row)] = false;
  Forget(feed, row);
  feed.busy_since.reset();
  feed.failing = false;
  if (feed.last_failure) {
    if (OwedRowCount(state) == 0) feed.last_failure.reset();  // the line works again
    ShowLineState(state);
    return;
  }
  if (feed.run_total == 0) feed.run_total = OwedRowCount(state) + 1;
  ++feed.run_sent;
  ShowRefreshProgress(state.notices, feed.run_sent, std::max(feed.run_total, feed.run_sent));
}

}  // namespace

void OweNamedRows(EditorState& state) {
  for (int row = 1; row <= kBoardRows; ++row) {
    state.feed.owed[static_cast<size_t>(row)] = Named(state, row);
  }
  state.feed.next_try = ActiveClock().Now();
}

void OweRow(EditorState& state, int row) {
  BoardFeed& feed = state.feed;
  if (!RowOwed(state, row)) {
    feed.owed[static_cast<size_t>(row)] = true;
    if (feed.run_total > 0) ++feed.run_total;
  }
  // A row committed again before its frame left goes out once, with its latest values.
  Forget(feed, row);
  feed.committed.push_back(row);
  feed.next_try = std::min(feed.next_try, ActiveClock().Now());
}

bool RowOwed(const EditorState& state, int row) {
  return state.feed.owed[static_cast<size_t>(row)];
}

int OwedRowCount(const EditorState& state) {
  int n = 0;
  for (int row = 1; row <= kBoardRows; ++row) n += RowOwed(state, row);
  return n;
}

bool LineFailing(const EditorState& state) {
  return state.feed.failing && OwedRowCount(state) > 0;
}

void FeedBoard(EditorState& state) {
  BoardFeed& feed = state.feed;
  if (!feed.pause_ends && OwedRowCount(state) == 0 && feed.run_total == 0) return;
  auto now = ActiveClock().Now();
  if (feed.pause_ends) {
    if (now < *feed.pause_ends) return;
    // The pause is over: a line that went away meanwhile fails that frame, whose bytes
    // may have been cut; its row goes again.
    feed.pause_ends.reset();
    const int row = feed.in_flight;
    feed.in_flight = 0;
    EndPause();
    if (const std::optional<LinkFailure> failure = LastFrameFailure()) {
      Failed(state, row, *failure);
      return;
    }
  }
  if (OwedRowCount(state) == 0) {
    if (feed.run_total > 0) {
      // The catch-up is over: line 1 goes back to the notices.
      feed.run_total = feed.run_sent = 0;
      ShowNotices(state.notices);
    }
    return;
  }
  if (now < feed.next_try) return;
  const int row = NextRow(state);
  const RateRow& rates = state.rates[row];
  const FrameStart start = StartFrame(
      RowLineFrame(static_cast<uint8_t>(row), rates.buy.Text(), rates.sell.Text()), RowPause);
  now = ActiveClock().Now();
  switch (start.ready) {
    case LineReady::Ready:
      feed.pause_ends = start.pause_ends;
      feed.in_flight = row;
      Went(state, row);
      break;
    case LineReady::Busy:
      // Another program has the line: asked again soon, given up once it has been held for
      // as long as a frame may wait for it.
      if (!feed.busy_since) feed.busy_since = now;
      if (now - *feed.busy_since < kBusyLimit) {
        feed.next_try = now + kBusyRetry;
        break;
      }
      [[fallthrough]];
    case LineReady::Failed: {
      std::optional<LinkFailure> failure = LastFrameFailure();
      if (!failure) failure = LinkFailure{ComPort, {}, EWOULDBLOCK, LinkStep::Lock, {}};
      Failed(state, row, *failure);
      break;
    }
  }
}

std::optional<std::chrono::nanoseconds> NextFeedMoment(const EditorState& state) {
  if (state.feed.pause_ends) return state.feed.pause_ends;
  if (OwedRowCount(state) > 0) return state.feed.next_try;
  return std::nullopt;
}

void AwaitKeyOrCatchUp(EditorState& state) {
  for (;;) {
    FeedBoard(state);
    const std::optional<std::chrono::nanoseconds> next = NextFeedMoment(state);
    if (!next) return;  // nothing to do on the line: the key read waits as long as it takes
    const auto left = *next - ActiveClock().Now();
    if (left <= std::chrono::nanoseconds::zero()) {
      if (KeyWithin(std::chrono::nanoseconds::zero())) return;
      continue;
    }
    if (KeyWithin(left)) return;
  }
}

void SendOwedRows(EditorState& state) {
  for (;;) {
    FeedBoard(state);
    if (LineFailing(state)) return;
    const std::optional<std::chrono::nanoseconds> next = NextFeedMoment(state);
    if (!next) return;
    DelayUntil(*next);
  }
}

void ShowLineState(EditorState& state) {
  const int missing = OwedRowCount(state);
  if (missing > 0 && state.feed.last_failure) {
    SetNotice(state.notices, NoticeKind::Link, LineNoticeText(*state.feed.last_failure, missing));
  } else {
    ClearNotice(state.notices, NoticeKind::Link);
  }
  ShowNotices(state.notices);
}

}  // namespace rb
