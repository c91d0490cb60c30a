// Holding control notices to their budgets: each is cut in the middle around
// a marker that counts what was left out, and the oldest give way first.

#include <algorithm>

#include "transcript/cell_log.hpp"
#include "common/utf8.hpp"
#include "output/preview.hpp"
#include "output/preview_source.hpp"

namespace tarvick::output::preview {

std::uint64_t notice_rendered_size(const ControlNotice& notice) {
  std::uint64_t size = notice.head.size() + notice.tail.size();
  if (notice.omitted != 0) size += source::notice_marker(notice.omitted).size();
  return size;
}

namespace {

std::uint64_t full_size(const ControlNotice& notice) {
  return transcript::saturating_add(notice.head.size() + notice.tail.size(), notice.omitted);
}

}  // namespace

bool shrink_notice(ControlNotice& notice, std::uint64_t limit) {
  if (notice_rendered_size(notice) <= limit) return true;
  const std::uint64_t total = full_size(notice);
  const std::string& tail_source = notice.omitted != 0 ? notice.tail : notice.head;
  std::uint64_t n = total;
  // The marker's length depends on the digits of the count it shows, and the
  // count on what the marker leaves room for: repeat until they agree. Fewer
  // digits only leave more room, so this settles after a few rounds.
  while (true) {
    std::uint64_t marker = source::notice_marker(n).size();
    if (marker > limit) return false;
    std::uint64_t room = limit - marker;
    std::size_t keep_head = utf8::floor_char_boundary(notice.head, std::min<std::uint64_t>(room / 2, notice.head.size()));
    std::uint64_t want_tail = std::min<std::uint64_t>(room - room / 2, tail_source.size());
    std::size_t tail_from = utf8::ceil_char_boundary(tail_source, tail_source.size() - want_tail);
    std::uint64_t kept = keep_head + (tail_source.size() - tail_from);
    std::uint64_t next = total - kept;
    if (next != n) {
      n = next;
      continue;
    }
    std::string tail = tail_source.substr(tail_from);
    notice.head.resize(keep_head);
    notice.tail = std::move(tail);
    notice.omitted = n;
    return true;
  }
}

void limit_notices(Preview& preview, std::uint64_t total, std::uint64_t each) {
  std::uint64_t remaining = total;
  for (auto it = preview.segments.rbegin(); it != preview.segments.rend(); ++it) {
    auto* notice = std::get_if<ControlNotice>(&*it);
    if (!notice) continue;
    if (shrink_notice(*notice, std::min(each, remaining))) {
      remaining -= notice_rendered_size(*notice);
    } else {
      preview.omitted_notices = transcript::saturating_add(preview.omitted_notices, 1);
      preview.omitted_notice_bytes = transcript::saturating_add(preview.omitted_notice_bytes, full_size(*notice));
      *notice = ControlNotice{};
    }
  }
  std::erase_if(preview.segments, [](const PreviewSegment& segment) {
    auto* notice = std::get_if<ControlNotice>(&segment);
    return notice && notice->head.empty() && notice->tail.empty() && notice->omitted == 0;
  });
}

}  // namespace tarvick::output::preview
