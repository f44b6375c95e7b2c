/*
 * Unpacks a gzip-compressed tar held in memory into an existing folder, piece by piece, so large
 * files are never held whole. Unpacker::run reads 512-byte headers through Gunzip, gathers the
 * names and sizes that extension records announce for the next entry, and passes each finished
 * Entry to `entry`, which writes a file, folder or link. The position in the stream is shared
 * state: every step must consume its data and padding exactly, or the next header is read from the
 * wrong place. The first failure stops the walk and leaves what was already written.
 */
#include "app/runtime/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/sys/files.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::archive {

namespace {

constexpr size_t kBlock = 512;
constexpr std::string_view kDamaged = "The update archive is damaged";

Error refused(std::string_view why, std::string_view name) {
  // The name is cut by bytes, which can split a character, and may not be valid UTF-8 at all,
  // hence the lossy conversion.
  std::string shown = unicode::lossy(name.substr(0, 200));
  return Error{"The update archive holds " + std::string(why) + ": " + shown, {}};
}

// ---- gzip ----

struct Gunzip {
  z_stream z{};
  bool open = false;
  bool ended = false;

  // Only points into `in`, so the compressed bytes must outlive this object. A failed start is
  // kept in `open` and reported by the first read.
  explicit Gunzip(std::string_view in) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only.
    open = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (open) inflateEnd(&z);
  }
  // zlib's internal state points back at `z`, and a copy would also end the same state twice.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Fills `out` completely; fails when the stream ends early or is damaged.
  Result<void> read(char* out, size_t n) {
    if (!open) return fail(std::string(kDamaged));
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out > 0) {
      // The end of a member counts only when more output is wanted, so a read that finishes
      // exactly there succeeds. The reset keeps the input position, which is the next member's
      // start.
      if (ended) {
        // Several gzip members in a row make one stream.
        if (z.avail_in == 0 || inflateReset(&z) != Z_OK) return fail(std::string(kDamaged));
        ended = false;
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK) {
        return fail(std::string(kDamaged));
      } else if (z.avail_in == 0 && z.avail_out > 0) {
        return fail(std::string(kDamaged));  // the input ended inside the stream
      }
    }
    return {};
  }

  // A compressed stream cannot seek, so skipped bytes are unpacked and dropped.
  Result<void> skip(uint64_t n) {
    std::array<char, 65536> buffer;
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
      TRY(read(buffer.data(), chunk));
      n -= chunk;
    }
    return {};
  }
};

// ---- tar headers ----

struct Entry {
  std::string name;
  std::string link;
  char type = '0';
  uint32_t mode = 0644;
  uint64_t size = 0;
};

// A tar field that fills its whole width has no terminating zero, so the length is bounded by `n`.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// An octal number, or the base-256 form with the high bit set.
std::optional<uint64_t> number(const char* p, size_t n) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] & 0x80) {
    if (u[0] != 0x80) return std::nullopt;  // negative or too wide
    uint64_t v = 0;
    for (size_t k = 1; k < n; ++k) {
      // The next shift would push the top byte out of 64 bits, so a value that large is refused.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | u[k];
    }
    return v;
  }
  size_t k = 0;
  while (k < n && (p[k] == ' ' || p[k] == '\0')) ++k;
  uint64_t v = 0;
  bool digits = false;
  for (; k < n && p[k] >= '0' && p[k] <= '7'; ++k) {
    // Below 2^60, one more octal digit still fits.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(p[k] - '0');
    digits = true;
  }
  for (; k < n; ++k)
    if (p[k] != ' ' && p[k] != '\0') return std::nullopt;
  // A blank field counts as 0; "0000644" followed by a zero byte reads as 420.
  if (!digits) return uint64_t{0};
  return v;
}

bool checksum_ok(const std::array<char, kBlock>& h) {
  auto stored = number(h.data() + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  // The checksum's own 8 bytes count as spaces, since it was computed before being filled in. The
  // others are summed unsigned, so bytes above 127 add to the total.
  for (size_t k = 0; k < kBlock; ++k) sum += (k >= 148 && k < 156) ? uint64_t{' '} : static_cast<unsigned char>(h[k]);
  return sum == *stored;
}

// The records of a pax extended header: "<length> <key>=<value>\n".
Result<void> read_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link,
                      std::optional<uint64_t>& size) {
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return fail(std::string(kDamaged));
    uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return fail(std::string(kDamaged));
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length covers the whole record, its own digits and the newline included. "12 path=a/b\n"
    // is 12 bytes: the space is at 2, and the record is the 8 bytes from offset 3.
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return fail(std::string(kDamaged));
    std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return fail(std::string(kDamaged));
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    // Paths are later passed as C strings, which would stop at a zero byte and name something
    // other than what was checked.
    if (value.find('\0') != std::string_view::npos) return fail(std::string(kDamaged));
    if (key == "path") {
      path = std::string(value);
    } else if (key == "linkpath") {
      link = std::string(value);
    } else if (key == "size") {
      uint64_t v = 0;
      // Nineteen digits stay below 2^64, so the sum cannot wrap.
      if (value.empty() || value.size() > 19) return fail(std::string(kDamaged));
      for (char c : value) {
        if (c < '0' || c > '9') return fail(std::string(kDamaged));
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      size = v;
    }
  }
  return {};
}

// ---- paths ----

// The components of an entry's path, or none when it is absolute, climbs with "..", or is empty
// ("." and empty components are dropped, so "./a//b/" is a/b).
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  // May be empty, as for "./", which means the top folder; `entry` accepts that for folders only.
  return out;
}

// Whether a link at a folder `depth` levels below the top, with this target, stays inside: the
// target is relative, climbs only with leading ".." components and never above the top.
bool link_stays_inside(std::string_view target, size_t depth) {
  // For a link at a/b/l the depth is 2: "../../x" passes, while the third climb of "../../../x" is
  // refused.
  if (target.empty() || target.front() == '/') return false;
  size_t climbs = 0;
  bool descended = false;
  while (!target.empty()) {
    size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." after a name is refused even when it looks harmless, as in "x/../y": x may itself
      // be a link, and then ".." leads elsewhere.
      if (descended) return false;
      if (++climbs > depth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

// ---- writing ----

struct Unpacker {
  Gunzip& in;
  const Limits& limits;
  files::Fd root;
  uint64_t written = 0;
  uint64_t entries = 0;

  // The folder that holds the entry's last component, creating missing folders on the way and
  // following no link.
  Result<files::Fd> parent_of(const std::vector<std::string>& parts, std::string_view name) {
    // Works on a duplicate, so `root` stays open for the entries that follow. A path of one
    // component gets this duplicate back.
    files::Fd dir(::fcntl(root.fd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return fail(os_error(errno));
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      if (::mkdirat(dir.fd, parts[k].c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error(errno));
      // mkdirat reports EEXIST for a link or a file as well; this open is what tells a real folder
      // from them.
      int fd = ::openat(dir.fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(refused("an entry inside a link or a file", name));
        return fail(os_error(errno));
      }
      dir = files::Fd(fd);
    }
    return dir;
  }

  Result<void> file(const Entry& e, const std::vector<std::string>& parts) {
    // `written` never exceeds the limit, so the subtraction cannot wrap, as adding a huge size to
    // it could. With a limit of 100 and 60 written, a size of 41 is refused before anything is
    // created.
    if (e.size > limits.max_bytes - written) return fail("The update archive is too large when unpacked");
    files::Fd dir = TRY(parent_of(parts, e.name));
    // Keeps read and execute bits, drops set-id bits and write access for group and others, and
    // lets the owner read and write: 0777 becomes 0755, 0444 becomes 0644.
    mode_t mode = static_cast<mode_t>((e.mode & 0755) | 0600);
    // O_EXCL fails on any existing name, a link included, so no entry can overwrite or write
    // through an earlier one.
    int fd = ::openat(dir.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) return fail(refused("an entry twice", e.name));
      return fail(os_error(errno));
    }
    files::Fd out(fd);
    // The creation mode is filtered by the umask; the executable bits must survive it.
    if (::fchmod(out.fd, mode) != 0) return fail(os_error(errno));
    std::array<char, 65536> buffer;
    uint64_t left = e.size;
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      TRY(in.read(buffer.data(), chunk));
      TRY(files::write_all(out.fd, buffer.data(), chunk));
      left -= chunk;
    }
    written += e.size;
    // Data is padded to whole blocks: 1000 bytes leave 24 to skip, and 1024 leave none because of
    // the outer remainder.
    return in.skip((kBlock - e.size % kBlock) % kBlock);
  }

  Result<void> folder(const Entry& e, const std::vector<std::string>& parts) {
    files::Fd dir = TRY(parent_of(parts, e.name));
    if (::mkdirat(dir.fd, parts.back().c_str(), 0755) == 0) return {};
    // A folder may already exist, made by parent_of or by an earlier entry, but it must be a real
    // folder and not a link to one.
    if (errno != EEXIST) return fail(os_error(errno));
    struct stat st;
    if (::fstatat(dir.fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return fail(refused("an entry twice", e.name));
    return {};
  }

  Result<void> link(const Entry& e, const std::vector<std::string>& parts) {
    // The depth is that of the folder holding the link, so the link's own name is not counted.
    if (!link_stays_inside(e.link, parts.size() - 1) || e.link.find('\0') != std::string::npos)
      return fail(refused("a link that points outside its folder", e.name));
    files::Fd dir = TRY(parent_of(parts, e.name));
    if (::symlinkat(e.link.c_str(), dir.fd, parts.back().c_str()) != 0) {
      if (errno == EEXIST) return fail(refused("an entry twice", e.name));
      return fail(os_error(errno));
    }
    return {};
  }

  Result<void> entry(const Entry& e) {
    // Folders and links count too; the extension headers that `run` consumes do not.
    if (++entries > limits.max_entries) return fail("The update archive holds too many entries");
    auto parts = components(e.name);
    if (!parts) return fail(refused("an entry outside its folder", e.name));
    switch (e.type) {
      // All three types are written as ordinary files.
      case '0':
      case '\0':
      case '7':
        if (parts->empty()) return fail(refused("an entry outside its folder", e.name));
        return file(e, *parts);
      case '5':
        if (parts->empty()) return in.skip((e.size + kBlock - 1) / kBlock * kBlock);  // the top folder itself
        TRY(folder(e, *parts));
        // Rounds up to whole blocks: 1 becomes 512 and 0 stays 0.
        return in.skip((e.size + kBlock - 1) / kBlock * kBlock);
      case '2':
        if (parts->empty()) return fail(refused("an entry outside its folder", e.name));
        TRY(link(e, *parts));
        return in.skip((e.size + kBlock - 1) / kBlock * kBlock);
      case '1':
        return fail(refused("a hard link", e.name));
      default:
        return fail(refused("a special file", e.name));
    }
  }

  Result<void> run() {
    std::optional<std::string> long_name, long_link;
    std::optional<uint64_t> pax_size;
    std::array<char, kBlock> h;
    while (true) {
      TRY(in.read(h.data(), kBlock));
      // Tested before the checksum, which a zero block fails: its sum is 256, the eight assumed
      // spaces, while its field reads 0. A stream that ends without this block fails in `read`.
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) return {};  // the end marker
      if (!checksum_ok(h)) return fail(std::string(kDamaged));
      auto size = number(h.data() + 124, 12);
      auto mode = number(h.data() + 100, 8);
      if (!size || !mode) return fail(std::string(kDamaged));
      char type = h[156];

      // Headers that describe the next entry.
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        // Checked before the buffer is allocated, so a header cannot demand more than 1 MiB.
        if (*size > (1u << 20)) return fail(std::string(kDamaged));
        std::string data(static_cast<size_t>(*size), '\0');
        TRY(in.read(data.data(), data.size()));
        TRY(in.skip((kBlock - *size % kBlock) % kBlock));
        if (type == 'x') {
          TRY(read_pax(data, long_name, long_link, pax_size));
        } else if (type == 'L') {
          long_name = data.substr(0, strnlen(data.data(), data.size()));
        } else if (type == 'K') {
          long_link = data.substr(0, strnlen(data.data(), data.size()));
        }
        // Global 'g' records are consumed but not applied. The values gathered wait for the next
        // ordinary header, however many extension headers come between.
        continue;
      }

      Entry e;
      e.type = type;
      e.mode = static_cast<uint32_t>(*mode & 07777);
      // A pax size replaces the header's, and so decides how many bytes are read as data.
      e.size = pax_size.value_or(*size);
      if (long_name) {
        e.name = std::move(*long_name);
      } else {
        e.name = field(h.data(), 100);
        // ustar splits a long path: prefix "a/b" and name "c" give "a/b/c". A gathered long name
        // is already whole and skips this.
        if (std::memcmp(h.data() + 257, "ustar", 5) == 0 && h[345] != '\0')
          e.name = field(h.data() + 345, 155) + "/" + e.name;
      }
      e.link = long_link ? std::move(*long_link) : field(h.data() + 157, 100);
      // Moving out of an optional leaves it engaged, so without the resets the next entry would
      // take these leftovers for its own.
      long_name.reset();
      long_link.reset();
      pax_size.reset();
      TRY(entry(e));
    }
  }
};

}  // namespace

// `folder` must exist and not itself be a link; everything is then created relative to its
// descriptor.
Result<void> unpack_tar_gz(std::string_view compressed, const std::string& folder, const Limits& limits) {
  Gunzip in(compressed);
  files::Fd root = TRY(files::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  Unpacker u{.in = in, .limits = limits, .root = std::move(root)};
  return u.run();
}

}  // namespace tavrine::archive
