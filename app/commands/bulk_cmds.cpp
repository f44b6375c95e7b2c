// Bulk operations on many items, and the item actions they share with the rest of the
// application: moving an item's file to the Trash and into the archive.
#include "app/commands/bulk_cmds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/commands/dispatch.hpp"
#include "app/runtime/events.hpp"
#include "engine/store/item_files.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace bulk_cmds {

namespace {

// Bounds each search for a free name in `move_into`; when it runs out, the move fails with EEXIST.
constexpr uint64_t kMaxTries = 100000;

// Copies the open file `in` into a new temporary file in `folder`, synced, with the source's
// permissions and times.
Result<files::Temp> copy_beside(int in, const std::string& folder, std::string_view name) {
  struct stat st;
  // The mode and times come from the open descriptor, so they belong to the very file whose bytes
  // are read below.
  if (::fstat(in, &st) != 0) return fail(os_error(errno));
  files::Temp temp = TRY(files::create_temp_beside(files::join(folder, name)));
  // Once the temporary file exists, a failure must leave through here, or the partial copy stays
  // behind in the folder.
  auto abandon = [&](Error e) {
    ::unlink(temp.path.c_str());
    return fail(std::move(e));
  };
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; that is a retry, not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(os_error(errno));
    if (n == 0) break;
    if (auto w = files::write_all(temp.fd.fd, buffer, size_t(n)); !w) return abandon(w.error());
  }
  ::fchmod(temp.fd.fd, st.st_mode & 07777);
  // Access time first, then modification time, as futimens expects. They are set after the last
  // write, which would otherwise move the modification time to now.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(temp.fd.fd, times);
  // Data, mode and times must reach the disk before the caller sends the source to the Trash.
  if (auto s = files::sync(temp.fd.fd); !s) return abandon(s.error());
  return temp;
}

// Days since 1970-01-01 to the proleptic Gregorian year (after H. Hinnant's civil_from_days).
int64_t year_of_days(int64_t z) {
  // Shifts day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year.
  z += 719468;
  // Rounds down for negative days too: z = -1 gives (-1 - 146096) / 146097 = -1, where plain
  // division would give 0.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  // Months are counted from March, so 10 and 11 are January and February, which belong to the next
  // calendar year. For 1970-01-01, y is 1969, doy is 306 and mp is 10, so m is 1 and the answer is
  // 1970.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return m <= 2 ? y + 1 : y;
}

}  // namespace

Result<void> trash_item(Engine& engine, const Shell& shell, int64_t id) {
  // The database lock lasts only for this lookup, so the move to the Trash runs without holding
  // it.
  item_files::Owned item = TRY(item_files::owned_file(*engine.database.lock(), id, item_files::kNoLongerAvailable));
  TRY(shell.files.trash(item.file));
  auto db = engine.database.lock();
  // Marked only after the file has moved: if the Trash refuses it, the item stays present.
  TRY(db->mark_absent(id));
  // The pages of a PDF share one path, so marking this id alone would leave the others pointing at
  // a file that is gone.
  if (item.page >= 1) TRY(db->mark_pages_absent(item.file.path));
  return {};
}

std::string archive_folder(std::string_view home) {
  return files::join(files::join(home, "Pictures"), "Tavrine Archive");
}

std::optional<std::string> archive_home(const sys::Env& env) {
  std::optional<std::string> home = env.var("HOME");
  if (!home) return std::string("/");
  if (home->starts_with('/')) return home;
  // Reached for an empty or relative HOME; the account lookup itself may also be unset.
  std::optional<std::string> account = env.account_home ? env.account_home() : std::nullopt;
  if (account && account->starts_with('/')) return account;
  return std::nullopt;
}

int64_t utc_year(int64_t seconds) {
  int64_t days = seconds / 86400;
  // Division rounds toward zero, so times before 1970 need a step down: -1 second gives day 0 with
  // remainder -1, hence day -1, in 1969.
  if (seconds % 86400 < 0) --days;
  return year_of_days(days);
}

std::string numbered_name(std::string_view name, uint64_t n) {
  if (n <= 1) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  // Only the last dot counts, and not a leading one: "a.tar.gz" becomes "a.tar (2).gz", while
  // ".profile" becomes ".profile (2)".
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

Result<std::string> move_into(const Shell& shell, const item_files::Reached& file, const std::string& folder,
                              std::string_view name) {
  TRY(files::check_path(folder));
  // The folder is held open, so every try claims its name in the same directory even if the path
  // is renamed meanwhile.
  files::Fd into = TRY(files::open(folder, O_PATH | O_DIRECTORY));
  bool other_device = false;
  for (uint64_t n = 1; n <= kMaxTries && !other_device; ++n) {
    std::string candidate = numbered_name(name, n);
    switch (TRY(item_files::move_to(file, into.fd, candidate))) {
      case item_files::Claim::Moved:
        return files::join(folder, candidate);
      // The name is in use, so the next number is tried: with "a.png" taken, "a (2).png" follows.
      case item_files::Claim::Taken:
        break;
      case item_files::Claim::Swapped:
        return fail(std::string(item_files::kFileNoLongerAvailable));
      case item_files::Claim::OtherDevice:
        other_device = true;
        break;
    }
  }
  if (!other_device) return fail(os_error(EEXIST));

  // The rename is refused (another volume): copy the checked file, claim a free name for the copy
  // by linking it there, then send the source to the Trash.
  files::Fd in = TRY(item_files::open_for_reading(file, item_files::kFileNoLongerAvailable));
  files::Temp copy = TRY(copy_beside(in.fd, folder, name));
  files::Fd closing = std::move(copy.fd);
  std::string destination;
  bool claimed = false;
  // Numbering starts again at 1, as no name was claimed on this volume. link fails with EEXIST
  // when the name exists, so it tests and claims in one step.
  for (uint64_t n = 1; n <= kMaxTries; ++n) {
    destination = files::join(folder, numbered_name(name, n));
    if (::link(copy.path.c_str(), destination.c_str()) == 0) {
      claimed = true;
      break;
    }
    if (errno != EEXIST) {
      // Saved first, because the unlink may change errno.
      int code = errno;
      ::unlink(copy.path.c_str());
      return fail(os_error(code));
    }
  }
  ::unlink(copy.path.c_str());
  if (!claimed) return fail(os_error(EEXIST));
  // The source goes only once the synced copy has its final name, so a failure before this leaves
  // the source in place.
  TRY(shell.files.trash(file));
  return destination;
}

Result<void> archive_item(Engine& engine, const Shell& shell, const std::string& archive, int64_t id) {
  item_files::Owned item = TRY(item_files::owned_file(*engine.database.lock(), id, item_files::kFileNoLongerAvailable));
  // The recorded time picks the folder, in UTC: an item from 2024-12-31 23:30 UTC goes into "2024"
  // whatever the local time zone.
  std::string year = files::join(archive, std::to_string(utc_year(item.mtime)));
  TRY(files::create_dirs(year));
  TRY(move_into(shell, item.file, year, item.file.name));
  auto db = engine.database.lock();
  TRY(db->mark_absent(id));
  if (item.page >= 1) TRY(db->mark_pages_absent(item.file.path));
  return {};
}

}  // namespace bulk_cmds

namespace commands {

namespace {

constexpr size_t kMaxBulk = 10000;

// A collection id operand: a JSON integer in the signed 64-bit range.
Result<int64_t> collection_operand(const std::optional<json::Value>& value) {
  // A missing value, the text "3", 3.5 and a number too large for 64 bits all get the same
  // refusal.
  if (!value || value->type != json::Type::Number || !value->integral || !value->fits_i64)
    return fail("Choose a collection");
  return value->i64;
}

// What a bulk operation does to each item; the page names them by these texts.
enum class BulkOp { Trash, Archive, Tag, Forget, Collect, Uncollect, Favorite };

constexpr std::pair<std::string_view, BulkOp> kBulkOps[] = {
    {"trash", BulkOp::Trash},       {"archive", BulkOp::Archive}, {"tag", BulkOp::Tag},
    {"forget", BulkOp::Forget},     {"collect", BulkOp::Collect}, {"uncollect", BulkOp::Uncollect},
    {"favorite", BulkOp::Favorite},
};

// None for a text that names no operation: each item then fails with "Unknown action".
std::optional<BulkOp> bulk_op(std::string_view name) {
  for (const auto& [text, op] : kBulkOps)
    if (text == name) return op;
  return std::nullopt;
}

Result<void> bulk_one(Engine& engine, const Shell& shell, const std::optional<std::string>& archive, int64_t id,
                      std::optional<BulkOp> op, const std::optional<json::Value>& value) {
  if (!op) return fail("Unknown action");
  // Trash and archive are handled before the lock below is taken, because both lock the database
  // themselves.
  if (*op == BulkOp::Trash) return bulk_cmds::trash_item(engine, shell, id);
  if (*op == BulkOp::Archive) {
    if (!archive) return fail("The home folder is not known");
    return bulk_cmds::archive_item(engine, shell, *archive, id);
  }
  auto db = engine.database.lock();
  switch (*op) {
    case BulkOp::Tag: {
      if (!value || value->type != json::Type::String) return fail("Enter a tag");
      std::string_view tag = unicode::trim(value->string);
      if (tag.empty()) return fail("Enter a tag");
      SearchItem item = TRY(db->item(id));
      // Tags match regardless of ASCII case: adding "beach" to an item tagged "Beach" leaves its
      // list unchanged.
      auto same = [&](const std::string& t) { return unicode::equal_ascii_nocase(t, tag); };
      if (std::ranges::none_of(item.tags, same)) item.tags.emplace_back(tag);
      return db->set_tags(id, item.tags);
    }
    case BulkOp::Forget:
      return db->mark_absent(id);
    case BulkOp::Collect:
      return db->collect(id, TRY(collection_operand(value)));
    case BulkOp::Uncollect:
      return db->uncollect(id, TRY(collection_operand(value)));
    case BulkOp::Favorite:
      // Only an explicit false clears the mark; a missing value or one of another type sets it.
      return db->set_favorite(id, value && value->type == json::Type::Bool ? value->boolean : true);
    case BulkOp::Trash:
    case BulkOp::Archive:
      break;
  }
  return fail("Unknown action");
}

}  // namespace

void bulk(Handler& h, Request r, Respond respond) {
  // The first function borrows the request by reference, so it must run before `bulk` returns. The
  // others receive their values and borrow only the handler, which must outlive them.
  async_command<uint64_t>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, std::vector<int64_t>, std::optional<BulkOp>, std::optional<json::Value>> {
        auto engine = TRY(state(h, r));
        auto ids = TRY(arg_i64s(r, "ids"));
        auto op = TRY(arg_string(r, "op"));
        auto value = TRY(arg_any(r, "value"));
        if (ids.size() > kMaxBulk) return fail("Select fewer images");
        return std::tuple{engine, std::move(ids), bulk_op(op), std::move(value)};
      },
      [&h](std::shared_ptr<Engine> engine, std::vector<int64_t> ids, std::optional<BulkOp> op,
           std::optional<json::Value> value) -> Result<uint64_t> {
        // Worked out once for the whole batch. Without a home folder only archiving fails; the
        // other operations go on.
        std::optional<std::string> archive;
        if (auto home = bulk_cmds::archive_home(h.options.env)) archive = bulk_cmds::archive_folder(*home);
        // Counts successes only. A failed item neither stops the batch nor is reported by name: 5
        // ids with one failure answer 4.
        uint64_t count = 0;
        for (int64_t id : ids)
          if (bulk_one(*engine, h.shell, archive, id, op, value)) ++count;
        return count;
      },
      [&h](Result<uint64_t> count) {
        (void)emit(h.shell, kLibraryChanged);
        // By now the change event has been sent, even for a count of 0, and its own outcome does
        // not alter the answer.
        return answer_of(count);
      });
}

}  // namespace commands

}  // namespace tavrine
