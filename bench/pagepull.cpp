// Load for the export path alone: K concurrent pullers ask one site for compressed
// /GetTableData pages, walking the table's pages the way an initial pull does (each page asked
// for by the continuation of the one before, the offset going along), from the start again at
// the end, for a bounded time and page count. The table's key is its column id. Loopback only.
// Prints one line of key=value figures.
//
//   pagepull --port P --table T --rows N [--pullers K] [--seconds S] [--max-pages M]

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Rows the site is expected to put in one page. The request never states it, so it must equal the
// site's own page size: page count, offsets and expected row counts all derive from it.
const int PageSize = 500;
// Compared byte for byte at the start of each answer. The array's size includes the closing NUL,
// which is why checkAnswer() takes one off.
const char DataHead[] = "HTTP/1.0 200 Ok\r\nContent-Type: application/json; Content-Encoding: "
                        "gzip; charset=UTF-8\r\n\r\n";

struct Options
{
    // Port, table and rows default to values that parse() refuses, which makes those three options
    // mandatory.
    int port = 0;
    std::string table;
    long rows = 0;
    int pullers = 1;
    double seconds = 5;
    long maxPages = 100000;
};

// Each puller writes to a Tally of its own, so no lock is needed; main() adds them up after
// joining the threads.
struct Tally
{
    long pages = 0;
    long rows = 0;
    long errors = 0;
    long long bytes = 0;
    // Holds successful pages only, so its size equals pages and failures do not distort the mean
    // or the percentile.
    std::vector<double> latenciesMs;
    std::string firstError;
};

// One request on its own connection; the answer ends with the connection.
bool fetch(int port, const std::string &request, std::string *answer, std::string *error)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // The 30 seconds bound each blocking call, not the whole request, so a slow answer that keeps
    // trickling in can take longer.
    timeval timeout {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure from here on only clears ok, which skips the remaining loops but still reaches
    // close(), so no descriptor leaks.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (!ok)
        *error = std::string("connect: ") + strerror(errno);
    for (size_t sent = 0; ok && sent < request.size();) {
        // send() may take only part of the request, so the loop goes on from what was sent.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // whole process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            *error = std::string("send: ") + strerror(errno);
            ok = false;
        } else {
            sent += size_t(n);
        }
    }
    // The caller reuses the string for every page, and append() below would otherwise add to the
    // previous answer.
    answer->clear();
    char buffer[65536];
    while (ok) {
        // Zero means that the peer closed the connection, which is the only end mark used. An
        // answer cut short by such a close also returns true here and is left for checkAnswer() to
        // refuse.
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            break;
        if (n < 0) {
            *error = std::string("recv: ") + strerror(errno);
            ok = false;
        } else {
            answer->append(buffer, size_t(n));
        }
    }
    close(fd);
    return ok;
}

// The head must be the compressed data head, and the body a qCompress block holding a page of
// the expected row count; continuation becomes the percent-encoded sort key of its last row.
bool checkAnswer(
    const std::string &answer, long expectedRows, std::string *continuation, std::string *error)
{
    const size_t headLength = sizeof DataHead - 1;
    // An answer shorter than the head simply compares unequal, so this needs no length check
    // first.
    if (answer.compare(0, headLength, DataHead) != 0) {
        *error = "unexpected head: " + answer.substr(0, 60);
        return false;
    }
    // A qCompress block begins with four bytes that give the uncompressed length.
    if (answer.size() < headLength + 4) {
        *error = "body shorter than its length prefix";
        return false;
    }
    // fromRawData() does not copy: body points into answer, which must stay unchanged while body
    // is in use.
    const QByteArray body
        = QByteArray::fromRawData(answer.data() + headLength, int(answer.size() - headLength));
    // A block that does not decompress yields an empty array and then a null document, so broken
    // compression, broken JSON and a wrong row count all end in the same error below.
    const QJsonDocument doc = QJsonDocument::fromJson(qUncompress(body));
    if (!doc.isArray() || doc.array().size() != expectedRows) {
        *error = "page does not hold the expected " + std::to_string(expectedRows) + " rows";
        return false;
    }
    continuation->clear();
    // last() needs a non-empty array; the size check above has already made the array as long as
    // expectedRows.
    if (expectedRows > 0) {
        const QJsonObject last = doc.array().last().toObject();
        QJsonObject key;
        key.insert(QStringLiteral("id"), last.value(QStringLiteral("id")));
        key.insert(QStringLiteral("modified"), last.value(QStringLiteral("modified")));
        *continuation = QUrl::toPercentEncoding(
            QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact)))
                            .toStdString();
    }
    return true;
}

// Body of one puller thread. Each round builds a request, fetches and checks it, and carries the
// continuation that checkAnswer() extracted into the next round's request.
void pull(const Options &options, int index, Clock::time_point deadline, Tally *tally)
{
    // Rounds up: 1001 rows give (1001 + 499) / 500 = 3 pages, the last one at offset 1000 with
    // min(500, 1) = 1 expected row.
    const long pageCount = std::max<long>(1, (options.rows + PageSize - 1) / PageSize);
    std::string answer;
    std::string error;
    std::string continuation;
    // Pullers start a page apart, so that they do not all ask for the same page at once.
    long page = index % pageCount;
    // The page limit is per puller and counts failed attempts too. The deadline is checked only
    // between pages, so a request already begun runs to its end.
    for (long i = 0; i < options.maxPages && Clock::now() < deadline; ++i) {
        // Without this the first page would be asked for with the key of the table's last row
        // after a wrap. A puller that starts further in also has no continuation yet and sends
        // just its offset.
        if (page == 0)
            continuation.clear();
        const long offset = page * PageSize;
        std::string target = "/GetTableData?table=" + options.table
            + "&filter=&compress=true&offset=" + std::to_string(offset);
        if (!continuation.empty())
            target += "&after=" + continuation;
        const std::string request
            = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: pagepull\r\n\r\n";
        const auto began = Clock::now();
        const long expected = std::min<long>(PageSize, options.rows - offset);
        const bool ok = fetch(options.port, request, &answer, &error)
            && checkAnswer(answer, expected, &continuation, &error);
        // Taken after checkAnswer(), so the figure covers connecting, transfer, decompression and
        // JSON parsing, not the site's time alone.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        // After a failed page the walk starts again at the table's start.
        page = ok ? (page + 1) % pageCount : 0;
        if (!ok) {
            // Only a puller's first error text is kept; later ones are just counted.
            if (tally->errors++ == 0)
                tally->firstError = error;
            continue;
        }
        ++tally->pages;
        tally->rows += expected;
        tally->bytes += (long long)answer.size();
        tally->latenciesMs.push_back(ms);
    }
}

bool parse(int argc, char **argv, Options *options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char *value = argv[i + 1];
        if (key == "--port")
            options->port = atoi(value);
        else if (key == "--table")
            options->table = value;
        else if (key == "--rows")
            options->rows = atol(value);
        else if (key == "--pullers")
            options->pullers = atoi(value);
        else if (key == "--seconds")
            options->seconds = atof(value);
        else if (key == "--max-pages")
            options->maxPages = atol(value);
        else
            return false;
    }
    // The loop above reads whole pairs and would skip a lone last key. With "--port 80 --table",
    // argc is 4, and the odd-count test refuses it. Text that is no number converts to 0 and fails
    // the range checks.
    return argc % 2 == 1 && options->port > 0 && options->port < 65536 && !options->table.empty()
        && options->rows > 0 && options->pullers > 0 && options->seconds > 0
        && options->maxPages > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr,
            "usage: pagepull --port P --table T --rows N [--pullers K] [--seconds S] "
            "[--max-pages M]\n");
        return 2;
    }
    // Sized before any thread starts and never resized, so the pointers handed to the threads stay
    // valid.
    std::vector<Tally> tallies(size_t(options.pullers));
    std::vector<std::thread> threads;
    const auto began = Clock::now();
    const auto deadline = began
        + std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.seconds));
    for (int i = 0; i < options.pullers; ++i)
        threads.emplace_back(pull, std::cref(options), i, deadline, &tallies[size_t(i)]);
    for (std::thread &thread : threads)
        thread.join();
    // Measured after the joins, so requests that outlast the deadline count in the time that the
    // rates are divided by.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    Tally total;
    for (const Tally &tally : tallies) {
        total.pages += tally.pages;
        total.rows += tally.rows;
        total.errors += tally.errors;
        total.bytes += tally.bytes;
        total.latenciesMs.insert(
            total.latenciesMs.end(), tally.latenciesMs.begin(), tally.latenciesMs.end());
        // Takes the error of the lowest-numbered puller that had one, which need not be the
        // earliest in time.
        if (total.firstError.empty())
            total.firstError = tally.firstError;
    }
    std::sort(total.latenciesMs.begin(), total.latenciesMs.end());
    double meanMs = 0;
    for (double ms : total.latenciesMs)
        meanMs += ms;
    const size_t count = total.latenciesMs.size();
    if (count)
        meanMs /= double(count);
    // Relies on the sort above. With 200 latencies the index is 200 * 95 / 100 = 190, the 191st
    // smallest; without any page the figure is 0.
    const double p95Ms = count ? total.latenciesMs[std::min(count - 1, count * 95 / 100)] : 0;

    // The byte count is of answers as received, so kib_per_page is the compressed size including
    // the head.
    printf("pullers=%d pages=%ld seconds=%.2f pages_per_s=%.1f rows_per_s=%.0f "
           "mean_ms=%.1f p95_ms=%.1f kib_per_page=%.1f errors=%ld\n",
        options.pullers, total.pages, seconds, double(total.pages) / seconds,
        double(total.rows) / seconds, meanMs, p95Ms,
        total.pages ? double(total.bytes) / double(total.pages) / 1024.0 : 0.0, total.errors);
    if (total.errors)
        fprintf(stderr, "pagepull: first error: %s\n", total.firstError.c_str());
    return total.errors ? 1 : 0;
}
