// Result and log records.
#include "Records.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vontal {

// With family 6 and 2400 this gives "Model 6  2400MHz", with two spaces and no line break; the CR
// LF at the start of the first header ends this line.
std::string ModelRecord(uint32_t cpuFamily, uint32_t cpuMHz) {
    return "Model " + std::to_string(cpuFamily) + "  " + std::to_string(cpuMHz) + "MHz";
}

// The leading CR LF ends the line before it. kMinText goes in exactly as given, and the log
// searches match only the part before it (HeaderStart).
std::string HeaderRecord(uint32_t n, const std::string& kMinText) {
    return "\r\nn=" + std::to_string(n) + "  k from " + kMinText;
}

// For m=12, k=7, n=14 this gives CR LF "found m=12,  k=7,  n=14" CR LF "7.2^14+1 divides F_12" CR
// LF. ReadFoundRecord rebuilds this exact text to accept a record, so any change here changes what
// the log readers recognise.
std::string FoundRecord(uint32_t m, int64_t k, uint32_t n) {
    const std::string ms = std::to_string(m), ks = std::to_string(k), ns = std::to_string(n);
    return "\r\nfound m=" + ms + ",  k=" + ks + ",  n=" + ns + "\r\n" + ks + ".2^" + ns +
           "+1 divides F_" + ms + "\r\n";
}

// There is no leading line break, so this continues the header's line. With an empty dateTime the
// text ends at "Date/Time:", which is the form the log searches look for.
std::string EndRecord(const std::string& kMaxText, const std::string& codo,
                      const std::string& dateTime) {
    return " up to " + kMaxText + ", CODO=" + codo + ", Date/Time:" + dateTime;
}

void AppendToFile(const std::filesystem::path& file, const std::string& text, bool syncToDisk) {
    auto fail = [&](int err) {
        throw RecordError("Unable to write to " + file.string() + ": " + std::strerror(err));
    };
    // O_APPEND makes every write land at the file's current end, even when other text was appended
    // since the open.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno);
    struct stat before {};
    // The length before writing is what abandon cuts back to. When fstat fails, a partly written
    // record stays in the file.
    const bool sized = ::fstat(fd, &before) == 0;
    // Gives up the record: cuts the file back to its length before it, closes, throws.
    auto abandon = [&](int err) {
        if (sized) (void)::ftruncate(fd, before.st_size);
        ::close(fd);
        fail(err);
    };
    const char* data = text.data();
    size_t left = text.size();
    // write may take fewer bytes than asked, for example the part that still fits on a nearly full
    // disk. The loop writes the rest, and a later failure there abandons the whole record.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // abandon throws, so a negative count never reaches the pointer arithmetic below.
            abandon(errno);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    // The sync happens only on request, and its failure also cuts the record off. A failed close
    // after that throws without cutting.
    if (syncToDisk && ::fsync(fd) != 0) abandon(errno);
    if (::close(fd) != 0) fail(errno);
}

void AppendToLog(const std::filesystem::path& dir, const std::string& text, uint32_t cpuFamily,
                 uint32_t cpuMHz) {
    const auto log = dir / kLogFileName;
    std::error_code ec;
    // An error while checking counts as a missing log, so such a log gets a model record too. The
    // model record and the text are two separate appends.
    if (!std::filesystem::exists(log, ec)) AppendToFile(log, ModelRecord(cpuFamily, cpuMHz), false);
    AppendToFile(log, text, false);
}

namespace {

// A file's last 64 KiB: a run that ended before its position was saved wrote only a few records
// there. Empty when there is no such file.
std::string FileTail(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string tail(64 * 1024, '\0');
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    // Reading starts 64 KiB before the end, or at byte 0 for a smaller file. A 100 KiB file is
    // read from byte 36864, so the tail can begin in the middle of a record, and the parsers
    // therefore only start at a CR LF.
    const off_t from = sized && st.st_size > static_cast<off_t>(tail.size()) ? st.st_size - static_cast<off_t>(tail.size()) : 0;
    const ssize_t got = sized ? ::pread(fd, tail.data(), tail.size(), from) : -1;
    ::close(fd);
    // A failed read or an empty file gives an empty tail, and so does a failed fstat.
    tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return tail;
}

std::string LogTail(const std::filesystem::path& dir) { return FileTail(dir / kLogFileName); }

// This is the header text without its k text. The two spaces after the number keep n=5 from
// matching a header of n=50.
std::string HeaderStart(uint32_t n) { return "\r\nn=" + std::to_string(n) + "  k from "; }

// Reads a decimal number at `at` in text; moves `at` past it.
template <class Number>
bool ReadNumber(const std::string& text, size_t& at, Number& value) {
    const char* begin = text.data() + at;
    // This fails when no digits stand at `at` or when the value overflows Number; `at` is then
    // left unchanged.
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end == begin) return false;
    at += static_cast<size_t>(end - begin);
    return true;
}

bool ReadText(const std::string& text, size_t& at, std::string_view expected) {
    if (text.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
}

// Reads a whole found record (FoundRecord's text, both lines) at `at`; moves `at` past it.
bool ReadFoundRecord(const std::string& text, size_t& at, FoundDivisor& d) {
    size_t p = at;
    if (!ReadText(text, p, "\r\nfound m=") || !ReadNumber(text, p, d.m) || !ReadText(text, p, ",  k=") ||
        !ReadNumber(text, p, d.k) || !ReadText(text, p, ",  n=") || !ReadNumber(text, p, d.n))
        return false;
    // The numbers are parsed into p first. Then the whole record is rebuilt from them and compared
    // from `at`, so a record with leading zeros, other spacing or a missing second line is
    // rejected. For example, "k=007" parses as 7 but does not match the rebuilt text.
    return ReadText(text, at, FoundRecord(d.m, d.k, d.n));
}

}  // namespace

std::vector<FoundDivisor> LogDivisorsFoundSince(const std::filesystem::path& dir, uint32_t n, int64_t k) {
    const std::string tail = LogTail(dir);
    // The headers and whole found records in file order (a header keeps only its exponent).
    struct Item {
        bool header;
        FoundDivisor divisor;
    };
    std::vector<Item> items;
    // Every CR LF is a candidate start. The CR LF inside a found record starts neither a header
    // nor a found record, so it adds nothing.
    for (size_t at = tail.find("\r\n"); at != std::string::npos; at = tail.find("\r\n", at + 1)) {
        size_t p = at;
        Item item{};
        // A header needs only its exponent and the " k from " text; its k text is not read.
        item.header = ReadText(tail, p, "\r\nn=") && ReadNumber(tail, p, item.divisor.n) && ReadText(tail, p, "  k from ");
        p = at;
        if (item.header || ReadFoundRecord(tail, p, item.divisor)) items.push_back(item);
    }
    std::vector<FoundDivisor> found;
    // What the next item back must come before, in the order of exponent and k.
    uint32_t boundN = UINT32_MAX;
    int64_t boundK = INT64_MAX;
    // Trace for a tail holding header 50, found (50,7), header 51, found (51,3), called with n=50
    // and k=5. (51,3) is kept; header 51 sets the bound to (51,0); (50,7) is kept; header 50 ends
    // the scan. The result is [(51,3),(50,7)].
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const FoundDivisor& d = it->divisor;
        if (it->header) {
            // A run writes an exponent's header before its records and after the records of the
            // exponents before it.
            if (d.n <= n || d.n > boundN) break;
            boundN = d.n;
            // A bound k of 0 means only records of a lower exponent can be read next, since no
            // record of the header's own exponent has k below 0.
            boundK = 0;
            continue;
        }
        const bool beforeBound = d.n < boundN || (d.n == boundN && d.k < boundK);
        const bool fromPosition = d.n > n || (d.n == n && d.k >= k);
        if (!beforeBound || !fromPosition) break;
        found.push_back(d);
        boundN = d.n;
        boundK = d.k;
    }
    return found;
}

bool LogEndsInsideExponent(const std::filesystem::path& dir, uint32_t n, const std::string& header) {
    const std::string tail = LogTail(dir);
    // Only the last occurrence of the header counts. Nothing after it gives true.
    size_t at = tail.rfind(header);
    if (at == std::string::npos) return false;
    at += header.size();
    FoundDivisor d;
    while (at < tail.size())
        if (!ReadFoundRecord(tail, at, d) || d.n != n) return false;
    return true;
}

bool FileTailHolds(const std::filesystem::path& file, const std::string& text) {
    return FileTail(file).find(text) != std::string::npos;
}

bool LogShowsExponentClosed(const std::filesystem::path& dir, uint32_t n, const std::string& endRecord) {
    const std::string tail = LogTail(dir);
    const size_t end = tail.rfind(endRecord);
    if (end == std::string::npos) return false;
    const size_t header = tail.rfind(HeaderStart(n));
    // When no header of n remains in the tail (pushed out by later text), the end record alone is
    // enough.
    return header == std::string::npos || header < end;
}

bool LogShowsExponentClosedSince(const std::filesystem::path& dir, uint32_t n, const std::string& endRecord,
                                 uint32_t since) {
    const std::string tail = LogTail(dir);
    const size_t sinceHeader = tail.rfind(HeaderStart(since));
    const size_t header = tail.rfind(HeaderStart(n));
    // Both headers must be in the tail, with the one of n at or after the one of `since`; when n
    // equals `since` they are the same header.
    if (sinceHeader == std::string::npos || header == std::string::npos || header < sinceHeader) return false;
    const size_t end = tail.rfind(endRecord);
    return end != std::string::npos && end > header;
}

std::vector<std::string> LogEndRecordDates(const std::filesystem::path& dir, uint32_t n, const std::string& endRecord) {
    // The whole log is read here, not its tail. A missing log gives no dates.
    std::ifstream in(dir / kLogFileName, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string log = whole.str();
    const std::string header = "\r\nn=" + std::to_string(n) + "  k from ";
    // The check value in the end record names the exponent and the task; a header of n before
    // it tells it from a stray text.
    const size_t firstHeader = log.find(header);
    std::vector<std::string> dates;
    for (size_t end = log.find(endRecord); end != std::string::npos; end = log.find(endRecord, end + 1)) {
        // End records before the first header of n are skipped.
        if (firstHeader == std::string::npos || firstHeader > end) continue;
        const size_t date = end + endRecord.size();
        // The date runs up to the next CR, or to the end of the file when there is none; substr
        // limits the oversized count.
        dates.push_back(log.substr(date, log.find('\r', date) - date));
    }
    return dates;
}

std::string FormatThousands(int64_t value, char separator) {
    std::string digits = std::to_string(value);
    const size_t start = digits[0] == '-' ? 1 : 0;
    // Separators are inserted from the right, and the minus sign is skipped. For -1234567: a
    // separator goes in at 5 to give "-1234,567", then at 2 to give "-1,234,567".
    for (size_t i = digits.size(); i > start + 3; i -= 3) digits.insert(i - 3, 1, separator);
    return digits;
}

}  // namespace vontal
