// The state file in a folder of its own per test, with bystanders beside it that nothing may touch.
#include "air_state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <locale.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// This is declared outside the unnamed namespace on purpose: inside it the name would mean a
// separate variable, not the C library's environment. The spawn of localedef in comma_locale_test
// passes it on, so the child gets this process's PATH and the rest.
extern char **environ;

namespace {

// The settings, device, address and file name below describe the same sensor as the documented
// text: 300, 100 and 0.05 are its heater and humidity-slope lines. Change one without the others
// and the load finds another sensor, other settings or no file at all, instead of a valid state.
const tarvel_air_settings profile = {300, 100, 0.05};
const char *const device = "/dev/i2c-1";
constexpr unsigned address = 0x77;
// It is spelled out here and not asked of tarvel_air_state_name, so a change of the naming rule
// shows in the tests that put a file at this path themselves and expect it to be found.
const char *const name = "air-quality_dev_i2c-1_0x77_300C_100ms.state";
// A whole hour: 1704067200 / 3600 = 473352, the number of the first hour line in the documented
// text. Readings fed from t0 on therefore start in that hour with none of it missing.
constexpr double t0 = 1704067200;

/* A file as the format describes it. */
const char *const documented = "tarvel air-quality state 1\n"
                               "device /dev/i2c-1\n"
                               "address 0x77\n"
                               "heater 300 100\n"
                               "humidity-slope 0.05\n"
                               "saved 1704067200.5\n"
                               "seen 86400\n"
                               "hour 473352 10.125 9.875 3600\n"
                               "hour 473353 10.25 9.5 1800\n";

// Only the first match is replaced, so from has to be long enough to pick the intended line. Text
// that is absent fails the test, as an unchanged file would make a damage case check a valid one.
// The arguments are std::string so that a replacement can carry a NUL byte.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// An existing file is cut to nothing and filled again under the same inode. The fclose stands
// first in the return so that it runs even after a short write, and its result counts because
// buffered bytes may fail to reach the file only then.
bool put_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives the same empty string as an empty file, so callers that must
// tell the two apart check for the file by other means. An open FIFO would block here without a
// writer, which is why listing calls this for regular files alone.
std::string file_bytes(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return bytes;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.append(buffer, n);
    }
    fclose(f);
    return bytes;
}

/* What a folder holds, to the bytes and times of each entry. */
struct entry {
    mode_t mode;
    // A file replaced through a rename gets another inode even when its bytes are the same, so
    // this shows a rewrite that the content would hide.
    ino_t inode;
    std::string bytes; /* a regular file's content, a symlink's target */
    struct timespec mtime;

    // All fields have to agree, down to the nanoseconds of the time stamp. For a folder or a FIFO
    // the bytes stay empty, so mode, inode and time alone decide, and a change inside a
    // subfolder's files has to be checked separately.
    bool operator==(const entry &o) const
    {
        return mode == o.mode && inode == o.inode && bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// A picture of one folder, without descending, to compare before and after a call. A folder that
// cannot be opened gives an empty map, and an entry that cannot be examined is left out. Reading
// the files may move their access times, which is why those are not recorded.
std::map<std::string, entry> listing(const std::string &folder)
{
    std::map<std::string, entry> entries;
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        return entries;
    }
    while (struct dirent *d = readdir(dir)) {
        std::string n = d->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        std::string path = folder + "/" + n;
        struct stat st;
        // lstat describes a symlink itself, not what it points to, so replacing a link by a
        // regular file shows as a changed mode and a dangling link is still listed.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        entry e = {st.st_mode, st.st_ino, "", st.st_mtim};
        if (S_ISREG(st.st_mode)) {
            e.bytes = file_bytes(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t length = readlink(path.c_str(), target, sizeof target);
            // readlink ends its result with no NUL, so the length it returned sets the size; a
            // failure (-1) becomes an empty target.
            e.bytes.assign(target, length > 0 ? static_cast<size_t>(length) : 0);
        }
        entries[n] = e;
    }
    closedir(dir);
    return entries;
}

// The map keeps its keys sorted, so the names come out in byte order whatever order readdir gave.
// A list compared with this one must be written in that order.
std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &e : listing(folder)) {
        names.push_back(e.first);
    }
    return names;
}

// The callback for nftw. remove takes files and empty folders alike, and a nonzero result ends the
// walk. It needs FTW_DEPTH, so that a folder's content goes before the folder, and FTW_PHYS, so
// that a symlink is removed and not followed.
int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

tarvel_air fresh()
{
    tarvel_air air;
    tarvel_air_init(&air, &profile);
    return air;
}

// Comparing the bytes is stricter than comparing the numbers: 0.0 and -0.0 are equal to ==, but
// differ here. The round-trip tests depend on that, since learned_state holds a -0.0.
bool same_bytes(const void *a, const void *b, size_t size)
{
    return memcmp(a, b, size) == 0;
}

/* Readings of clean air every 3 s from from up to before to. */
void feed(tarvel_air *air, double from, double to, double ohm = 50000)
{
    // The end is left out, so a second call that starts where the first ended does not repeat a
    // reading. The step begins anew from each start: after a feed up to t0 + 19234 the last
    // reading is at 19233, and the next feed's first comes 1 s later.
    for (double t = from; t < to; t += 3) {
        tarvel_air_input in = {t, 22, 50, ohm, true, true};
        tarvel_air_estimate out;
        EXPECT_TRUE(tarvel_air_update(air, &in, &out));
    }
}

// Each test gets a temporary root with a folder "state" in it, and the state file's path within
// that folder. What a test needs beside the folder (locales, a nested home) goes directly under
// root, where listing(folder) does not see it. SetUp leaves no state file: a test puts one at path
// itself or lets a sync make it.
class air_state_file_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp writes the unique letters over the X's in
        // place, so the pattern is copied into a writable buffer, with the NUL that the copy from
        // the string's range leaves out.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvel-air-state-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr) << strerror(errno);
        root = buffer.data();
        folder = root + "/state";
        path = folder + "/" + name;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        /* Another profile's state and a file of the user's, an hour old, so that any write shows. */
        ASSERT_TRUE(put_file(folder + "/air-quality_dev_i2c-1_0x77_320C_150ms.state",
                             replaced(documented, "heater 300 100", "heater 320 150")));
        ASSERT_TRUE(put_file(folder + "/notes.txt", "the sensor is by the window\n"));
        // Both files get the fixed time t0 for access and modification, so even a rewrite with
        // identical bytes in the same inode would change the recorded time.
        for (const char *n : {"/air-quality_dev_i2c-1_0x77_320C_150ms.state", "/notes.txt"}) {
            struct timespec old[2] = {{static_cast<time_t>(t0), 0}, {static_cast<time_t>(t0), 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (folder + n).c_str(), old, 0), 0);
        }
        // Taken after the time stamps are set, as the comparison includes them; taken earlier, it
        // would differ from each later listing.
        bystanders = listing(folder);
    }

    // GoogleTest runs this also after a failed or skipped SetUp, and after tests that use handles
    // of their own, so file may still be the zeroed struct here. If mkdtemp failed, root is empty
    // and nftw finds nothing to walk.
    void TearDown() override
    {
        tarvel_air_state_close(&file);
        nftw(root.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }

    /* The folder as it was set up, but for the state file and its .tmp. */
    void expect_bystanders_untouched()
    {
        // Just the two names that belong to the state are taken out. Any other new entry, a
        // temporary file under another name for one, makes the maps differ and fails the test.
        std::map<std::string, entry> now = listing(folder);
        now.erase(name);
        now.erase(std::string(name) + ".tmp");
        EXPECT_TRUE(now == bystanders);
    }

    // Tests pass in handles without an initializer and later read fields such as messages, so they
    // count on the open to set them. An ASSERT here returns from this helper alone; the calling
    // test goes on, with the failure recorded.
    void open_file(tarvel_air_state_file *f, const tarvel_air_settings *settings = &profile)
    {
        char message[tarvel_air_state_message_size];
        ASSERT_TRUE(tarvel_air_state_open(f, folder.c_str(), device, address, settings, message, sizeof message))
            << message;
        EXPECT_STREQ(message, "");
    }

    std::string root, folder, path;
    std::map<std::string, entry> bystanders;
    tarvel_air_state_file file = {};
};

TEST(AirStateName, EscapesTheDevice)
{
    // A slash becomes an underscore, so a real underscore has to be escaped (%5f), or "/dev/a_b"
    // and "/dev/a/b" would share a file. Other bytes outside the plain set become % and two
    // lower-case hex digits, byte by byte: the two bytes of a UTF-8 letter give %c3%bc. No
    // separator is added for a device without a leading slash, and the address keeps two digits
    // (0x08).
    struct {
        const char *device;
        unsigned address;
        int temperature, duration;
        const char *name;
    } const cases[] = {
        {"/dev/i2c-1", 0x77, 300, 100, "air-quality_dev_i2c-1_0x77_300C_100ms.state"},
        {"/dev/i2c-0", 0x76, 320, 150, "air-quality_dev_i2c-0_0x76_320C_150ms.state"},
        {"/dev/my_bus.2", 0x77, 300, 100, "air-quality_dev_my%5fbus.2_0x77_300C_100ms.state"},
        {"/tmp/i2c 1%\n", 0x77, 300, 100, "air-quality_tmp_i2c%201%25%0a_0x77_300C_100ms.state"},
        {"/dev/\xc3\xbc", 0x77, 200, 4032, "air-quality_dev_%c3%bc_0x77_200C_4032ms.state"},
        {"i2c", 0x08, 300, 100, "air-qualityi2c_0x08_300C_100ms.state"},
    };
    for (const auto &c : cases) {
        tarvel_air_settings settings = {c.temperature, c.duration, 0.05};
        char got[tarvel_air_state_name_size];
        ASSERT_TRUE(tarvel_air_state_name(c.device, c.address, &settings, got, sizeof got)) << c.device;
        EXPECT_STREQ(got, c.name);
    }
}

TEST(AirStateName, RefusesANameThatDoesNotFit)
{
    char got[tarvel_air_state_name_size];
    /* 218 bytes of device make a name of 251, and its .tmp 255: the most a name may have. */
    std::string longest = "/" + std::string(217, 'x');
    // The sum: 11 bytes of "air-quality", 218 of device and 22 of "_0x77_300C_100ms.state" are
    // 251, and 4 more for .tmp make 255. One more byte of device gives 256, which is refused
    // although the state's own name, at 252, would still fit.
    EXPECT_TRUE(tarvel_air_state_name(longest.c_str(), address, &profile, got, sizeof got));
    EXPECT_EQ(strlen(got) + strlen(".tmp"), 255u);
    std::string longer = longest + "x";
    EXPECT_FALSE(tarvel_air_state_name(longer.c_str(), address, &profile, got, sizeof got));
    // The usual name has 43 bytes, so the buffer offered is 47: enough for the name and its NUL
    // (44), but one short of the name with .tmp and a NUL (48). The call has to refuse it all the
    // same.
    EXPECT_FALSE(tarvel_air_state_name(device, address, &profile, got, strlen(name) + 4));
}

TEST_F(air_state_file_test, ADocumentedFileLoads)
{
    ASSERT_TRUE(put_file(path, documented));
    open_file(&file);
    tarvel_air air = fresh();
    // The buffer starts with text in it so that the check below proves a successful load empties
    // the message, and does not merely leave it alone.
    char message[tarvel_air_state_message_size] = "left over";
    EXPECT_EQ(tarvel_air_state_load(&file, &air, message, sizeof message), tarvel_air_state_valid);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(file.messages, 0u);
    EXPECT_EQ(air.learned.seen_s, 86400);
    // An hour's place is its number modulo the table's size: with 96 places, 473352 lands in 72
    // and 473353 in 73.
    const tarvel_air_hour &first = air.learned.hours[473352 % tarvel_air_hours];
    const tarvel_air_hour &second = air.learned.hours[473353 % tarvel_air_hours];
    EXPECT_EQ(first.hour, 473352);
    EXPECT_EQ(first.high, 10.125);
    EXPECT_EQ(first.low, 9.875);
    EXPECT_EQ(first.seconds, 3600);
    EXPECT_EQ(second.hour, 473353);
    EXPECT_EQ(second.seconds, 1800);
    // Counting the places with any time shows that the load filled these two and put nothing in
    // the others.
    int filled = 0;
    for (const tarvel_air_hour &h : air.learned.hours) {
        filled += h.seconds > 0;
    }
    EXPECT_EQ(filled, 2);
    expect_bystanders_untouched();
}

TEST_F(air_state_file_test, WritesTheDocumentedForm)
{
    ASSERT_TRUE(put_file(path, documented));
    open_file(&file);
    tarvel_air air = fresh();
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_state_load(&file, &air, message, sizeof message), tarvel_air_state_valid);
    // The sync is given the very time of the file's saved line, so the whole file must come out
    // byte for byte as it was. It has to be forced: with no time passed since that save, an
    // unforced one would merge and not write.
    EXPECT_EQ(tarvel_air_sync(&file, &air, 1704067200.5, true, message, sizeof message), tarvel_air_sync_written);
    EXPECT_EQ(file_bytes(path), documented);
}

/* What is at the file's name before the load, and the line the load gives. */
struct bad_file {
    const char *what;
    // A plain function pointer, so that the table can hold a lambda per row. Such a lambda can
    // capture nothing, which is why TEXT puts its argument into the lambda's body.
    void (*make)(const std::string &path);
    tarvel_air_state_found found;
    const char *line; /* after the "%s" of the file's path */
};

void put_text(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(put_file(path, text));
}

// The argument is evaluated when the lambda is called, inside the running test, and not while the
// table is initialized. A replaced() that misses its text is thus reported under the case it
// belongs to.
#define TEXT(t) [](const std::string &p) { put_text(p, t); }
// The case's name is made by joining adjacent string literals, so both arguments must be literals.
// Cases that need a NUL byte or an appended line are written out in full instead.
#define DAMAGED(from, to)                                                                                              \
    {"damaged: " from " -> " to, TEXT(replaced(documented, from, to)), tarvel_air_state_damaged,                       \
     "%s: truncated or damaged; a fresh burn-in begins"}

// The rows also fix which finding wins. A size of 65536 bytes is still read and judged by content,
// 65537 is too large. Another version is named even when the rest is in no known format, so the
// version is judged before the other lines. The slope must match exactly: 0.050000000000000010
// reads as the double next to 0.05 and counts as other settings. Hours 473352 and 473448 are 96
// apart and share a place in the table, so one file may not hold both.
const bad_file bad_files[] = {
    {"missing", [](const std::string &) {}, tarvel_air_state_missing, "%s: no state yet; a fresh burn-in begins"},
    {"a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, tarvel_air_state_not_regular,
     "%s: not a regular file; a fresh burn-in begins, and it is left as it is"},
    {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, tarvel_air_state_not_regular,
     "%s: not a regular file; a fresh burn-in begins, and it is left as it is"},
    {"a symlink to a valid state",
     [](const std::string &p) {
         // The target is a valid state, so a load that followed the link would report a valid
         // file. The expected finding shows that the name itself is judged.
         put_text(p + ".real", documented);
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
     },
     tarvel_air_state_not_regular, "%s: not a regular file; a fresh burn-in begins, and it is left as it is"},
    {"a dangling symlink", [](const std::string &p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); },
     tarvel_air_state_not_regular, "%s: not a regular file; a fresh burn-in begins, and it is left as it is"},
    {"64 KiB and a byte", TEXT(std::string(documented) + std::string(65537 - strlen(documented), '#')),
     tarvel_air_state_too_large, "%s: too large for a state file; a fresh burn-in begins"},
    {"64 KiB of damage", TEXT(std::string(documented) + std::string(65536 - strlen(documented), '#')),
     tarvel_air_state_damaged, "%s: truncated or damaged; a fresh burn-in begins"},
    {"empty", TEXT(""), tarvel_air_state_damaged, "%s: truncated or damaged; a fresh burn-in begins"},
    {"no line end at the end", TEXT(std::string(documented, strlen(documented) - 1)), tarvel_air_state_damaged,
     "%s: truncated or damaged; a fresh burn-in begins"},
    DAMAGED("seen 86400", "seen 86400x"),
    DAMAGED("seen 86400", "seen 86400,5"),
    DAMAGED("seen 86400", "seen inf"),
    DAMAGED("seen 86400", "seen nan"),
    DAMAGED("seen 86400", "seen 0x10"),
    DAMAGED("seen 86400", "seen -1"),
    DAMAGED("seen 86400", "seen 1e999"),
    DAMAGED("seen 86400", "seen  86400"),
    DAMAGED("seen 86400", "seen 86400 "),
    DAMAGED("seen 86400", "seen"),
    DAMAGED("seen 86400", "seem 86400"),
    DAMAGED("seen 86400", "seen \t86400"),
    DAMAGED("saved 1704067200.5", "saved 1704067200.5.5"),
    DAMAGED("10.125 9.875", "1e999 9.875"),
    DAMAGED("10.125 9.875", "9.875 10.125"), /* low above high */
    DAMAGED("9.875 3600", "9.875 3600.5"),
    DAMAGED("9.875 3600", "9.875 -1"),
    DAMAGED("9.875 3600", "9.875 3600 7"),
    DAMAGED("hour 473352", "hour 473352.5"),
    DAMAGED("hour 473352", "hour 99999999999999999999"),
    DAMAGED("hour 473352", "hour 2501999792984"), /* beyond 2^53 seconds */
    DAMAGED("address 0x77", "address 0xzz"),
    DAMAGED("address 0x77", "address 77"),
    DAMAGED("heater 300 100", "heater 300 abc"),
    DAMAGED("heater 300 100", "heater 300"),
    DAMAGED("heater 300 100", "heater -300 100"),
    DAMAGED("humidity-slope 0.05", "humidity-slope 1.5"),
    DAMAGED("device /dev/i2c-1", "device /dev/i2c%zz1"),
    DAMAGED("device /dev/i2c-1", "device /dev/i2c%001"),
    DAMAGED("device /dev/i2c-1", "device /dev/i2c%2"),
    DAMAGED("device /dev/i2c-1", "device"),
    DAMAGED("device /dev/i2c-1\naddress 0x77", "address 0x77\ndevice /dev/i2c-1"),
    DAMAGED("seen 86400\n", "seen 86400\n\n"),
    DAMAGED("seen 86400\n", "seen 86400\r\n"),
    {"damaged: a NUL byte", TEXT(replaced(documented, "seen 86400\n", std::string("seen 86400\0\n", 12))),
     tarvel_air_state_damaged, "%s: truncated or damaged; a fresh burn-in begins"},
    {"a hour twice", TEXT(std::string(documented) + "hour 473352 10.125 9.875 3600\n"), tarvel_air_state_damaged,
     "%s: truncated or damaged; a fresh burn-in begins"},
    {"two hours of one slot, four days apart", TEXT(std::string(documented) + "hour 473448 10 9 60\n"),
     tarvel_air_state_damaged, "%s: truncated or damaged; a fresh burn-in begins"},
    {"version 2", TEXT(replaced(documented, "state 1", "state 2")), tarvel_air_state_other_version,
     "%s: written by another version (2); a fresh burn-in begins"},
    {"version 12 in another format", TEXT("tarvel air-quality state 12\n{\"seen\": 1}\n"),
     tarvel_air_state_other_version, "%s: written by another version (12); a fresh burn-in begins"},
    {"no version", TEXT(replaced(documented, "state 1", "state one")), tarvel_air_state_damaged,
     "%s: truncated or damaged; a fresh burn-in begins"},
    {"another device", TEXT(replaced(documented, "/dev/i2c-1", "/dev/i2c-0")), tarvel_air_state_other_sensor,
     "%s: the state of another sensor (/dev/i2c-0 at 0x77); a fresh burn-in begins"},
    {"another device, escaped", TEXT(replaced(documented, "/dev/i2c-1", "/dev/i2c%0a1")), tarvel_air_state_other_sensor,
     "%s: the state of another sensor (/dev/i2c%0a1 at 0x77); a fresh burn-in begins"},
    {"another address", TEXT(replaced(documented, "0x77", "0x76")), tarvel_air_state_other_sensor,
     "%s: the state of another sensor (/dev/i2c-1 at 0x76); a fresh burn-in begins"},
    {"another heater temperature", TEXT(replaced(documented, "heater 300 100", "heater 320 100")),
     tarvel_air_state_other_settings, "%s: made with other settings; a fresh burn-in begins"},
    {"another heater duration", TEXT(replaced(documented, "heater 300 100", "heater 300 150")),
     tarvel_air_state_other_settings, "%s: made with other settings; a fresh burn-in begins"},
    {"another slope", TEXT(replaced(documented, "slope 0.05", "slope 0.06")), tarvel_air_state_other_settings,
     "%s: made with other settings; a fresh burn-in begins"},
    {"a slope one bit off", TEXT(replaced(documented, "slope 0.05", "slope 0.050000000000000010")),
     tarvel_air_state_other_settings, "%s: made with other settings; a fresh burn-in begins"},
};

// The path is put in place of the leading "%s" by hand. The lines cannot go through printf: one of
// them contains the device "/dev/i2c%0a1", whose %0a would be taken for a conversion.
std::string line_for(const char *line, const std::string &path)
{
    return std::string(line).replace(0, strlen("%s"), path);
}

TEST_F(air_state_file_test, BadFilesBeginAFreshBurnIn)
{
    for (const bad_file &c : bad_files) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left at the path, be it a file, link, FIFO or folder with
        // content. With nothing there the walk just fails. The .real file of the symlink case lies
        // beside the path and is removed separately.
        nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
        remove((path + ".real").c_str());
        c.make(path);
        std::map<std::string, entry> before = listing(folder);

        // A new handle for each case, so that messages must be exactly 1 after one load. The FIFO
        // case also demands a load that does not wait: a blocking open for reading would hang
        // here, as nobody writes.
        tarvel_air_state_file f;
        open_file(&f);
        tarvel_air air = fresh();
        const tarvel_air untouched = air;
        char message[tarvel_air_state_message_size];
        EXPECT_EQ(tarvel_air_state_load(&f, &air, message, sizeof message), c.found);
        EXPECT_EQ(message, line_for(c.line, path));
        EXPECT_STREQ(f.message, message);
        EXPECT_EQ(f.messages, 1u);
        // Neither the state in memory nor anything in the folder may change on a bad file. The bad
        // file itself is part of the listing, so a load that deleted or repaired it would fail
        // here.
        EXPECT_TRUE(same_bytes(&air, &untouched, sizeof air));
        EXPECT_TRUE(listing(folder) == before);
        tarvel_air_state_close(&f);
    }
}

TEST_F(air_state_file_test, AnUnreadableFileBeginsAFreshBurnIn)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads a file of mode 000";
    }
    ASSERT_TRUE(put_file(path, documented));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Taken after the chmod, because the mode is part of an entry. The file's bytes read as empty
    // both times, so mode, inode and time carry the comparison for it.
    std::map<std::string, entry> before = listing(folder);
    open_file(&file);
    tarvel_air air = fresh();
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_state_load(&file, &air, message, sizeof message), tarvel_air_state_unreadable);
    EXPECT_EQ(message, path + ": Permission denied; a fresh burn-in begins");
    EXPECT_EQ(air.learned.seen_s, 0);
    EXPECT_TRUE(listing(folder) == before);
}

TEST_F(air_state_file_test, EveryCutButAtAnHourLineEndIsDamaged)
{
    const std::string text = documented;
    const size_t hours_start = text.find("hour ");
    open_file(&file);
    for (size_t length = 0; length < text.size(); length++) {
        // Two of the lengths tried are valid: right after the seen line, with no hours at all, and
        // after the first hour line. The seen time need not agree with the hours present. Testing
        // the length first also keeps text[length - 1] from being read at length 0.
        bool whole_hours = length >= hours_start && text[length - 1] == '\n';
        ASSERT_TRUE(put_file(path, text.substr(0, length)));
        tarvel_air air = fresh();
        char message[tarvel_air_state_message_size];
        tarvel_air_state_found found = tarvel_air_state_load(&file, &air, message, sizeof message);
        if (whole_hours) {
            EXPECT_EQ(found, tarvel_air_state_valid) << length;
        } else {
            EXPECT_EQ(found, tarvel_air_state_damaged) << length << ": " << text.substr(0, length);
            // One handle serves all the loads, and each damaged one gives its line again. Loads do
            // not hold back a repeated message, as failed syncs do.
            EXPECT_EQ(message, path + ": truncated or damaged; a fresh burn-in begins");
            EXPECT_EQ(air.learned.seen_s, 0);
        }
    }
}

/* A learned state with numbers that no short decimal form holds. */
tarvel_air learned_state()
{
    tarvel_air air = fresh();
    feed(&air, t0, t0 + 5 * 3600 + 1234);
    // The other resistance begins partway through the sixth hour, so that hour's high and low
    // differ and are logarithms with many digits.
    feed(&air, t0 + 5 * 3600 + 1234, t0 + 6 * 3600, 31234.5678);
    // An entry must sit in the place its number gives, or a load would put it elsewhere and the
    // bytes would differ: 473287 modulo 96 is 7. The readings above fill places 72 to 77, so 7 and
    // 8 are free. The high and low here are neighbouring doubles, which a digit too few would make
    // equal.
    air.learned.hours[7] = tarvel_air_hour{473352 - 65, 1.0 / 3, nextafter(1.0 / 3, 0), nextafter(3600.0, 0)};
    // A negative hour, whose remainder in C++ is -88 and whose place is -88 + 96 = 8. The -0.0
    // must keep its sign, and the numbers too small for a normal double must load, though 1e999 at
    // the other end counts as damage. Its 5e-324 seconds are the least above zero, so the entry is
    // not an empty one.
    air.learned.hours[8] = tarvel_air_hour{-473352 * 96 + 8, -0.0, -1e-310, 5e-324};
    air.learned.seen_s = nextafter(21600.0, 1e9);
    return air;
}

TEST_F(air_state_file_test, ARoundTripGivesTheSameBits)
{
    tarvel_air air = learned_state();
    open_file(&file);
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 6 * 3600 + 0.25, true, message, sizeof message),
              tarvel_air_sync_written);
    EXPECT_STREQ(message, "");
    std::string text = file_bytes(path);
    EXPECT_NE(text.find("\nsaved 1704088800.25\n"), std::string::npos) << text;
    /* Each number in its shortest form that reads back the same. */
    EXPECT_NE(text.find("\nhour 473287 0.3333333333333333 0.33333333333333326 3599.9999999999995\n"), std::string::npos)
        << text;

    // The file is read through a second handle into a fresh state, so that what comes back can
    // only have come from the file.
    tarvel_air_state_file other;
    open_file(&other);
    tarvel_air loaded = fresh();
    EXPECT_EQ(tarvel_air_state_load(&other, &loaded, message, sizeof message), tarvel_air_state_valid);
    EXPECT_TRUE(same_bytes(&loaded.learned, &air.learned, sizeof air.learned));
    tarvel_air_state_close(&other);
    expect_bystanders_untouched();
}

/* A locale whose decimal point is a comma, made for the test, as the systems that have one installed are
 * few among the test machines. */
class comma_locale_test : public air_state_file_test {
protected:
    void SetUp() override
    {
        air_state_file_test::SetUp();
        std::string locales = root + "/locales";
        ASSERT_EQ(mkdir(locales.c_str(), 0700), 0);
        // The folder's name is the locale's name: under LOCPATH, setlocale looks for a folder
        // called as the locale it is asked for.
        std::string out = locales + "/de_DE.UTF-8";
        const char *argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        // The status starts as a failure, so a localedef that cannot be started or waited for
        // leads to the skip below, like one that ends with an error.
        int status = -1;
        if (posix_spawnp(&pid, "localedef", &actions, nullptr, const_cast<char **>(argv), environ) == 0) {
            waitpid(pid, &status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
        // Set after localedef has run, so the child does not see it, and before setlocale, which
        // reads it to find the new locale.
        setenv("LOCPATH", locales.c_str(), 1);
        if (status != 0 || !setlocale(LC_ALL, "de_DE.UTF-8")) {
            GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef, de_DE)";
        }
        // Proves that the comma is in force. Without this, a locale that kept the point would let
        // the test pass without testing anything.
        char half[8];
        snprintf(half, sizeof half, "%g", 0.5);
        ASSERT_STREQ(half, "0,5");
    }

    void TearDown() override
    {
        // The locale and the environment belong to the whole process, so both go back before later
        // tests print or read a number. saved_in, for one, uses strtod, which would stop at the
        // point of a saved time. The base class then removes the locale's files with root.
        setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        air_state_file_test::TearDown();
    }
};

TEST_F(comma_locale_test, NumbersKeepTheirPoint)
{
    tarvel_air air = learned_state();
    open_file(&file);
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 6 * 3600 + 0.25, true, message, sizeof message),
              tarvel_air_sync_written);
    std::string text = file_bytes(path);
    // Under this locale a plain printf would write the slope as 0,05, and strtod would read 0.05
    // as 0. The sync and the load below both run with the comma in force, so writing and reading
    // are each checked.
    EXPECT_EQ(text.find(','), std::string::npos) << text;
    EXPECT_NE(text.find("\nhumidity-slope 0.05\n"), std::string::npos) << text;

    tarvel_air loaded = fresh();
    EXPECT_EQ(tarvel_air_state_load(&file, &loaded, message, sizeof message), tarvel_air_state_valid);
    EXPECT_TRUE(same_bytes(&loaded.learned, &air.learned, sizeof air.learned));
    /* And the program's own locale is as it set it. */
    char half[8];
    snprintf(half, sizeof half, "%g", 0.5);
    EXPECT_STREQ(half, "0,5");
}

TEST_F(air_state_file_test, AWriteLeavesNoTmpBehind)
{
    /* A .tmp left by a write that a crash cut short is taken again. */
    ASSERT_TRUE(put_file(path + ".tmp", "tarvel air-quality state 1\ndevi"));
    tarvel_air air = learned_state();
    open_file(&file);
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 6 * 3600, true, message, sizeof message), tarvel_air_sync_written);
    // The complete folder, in the sorted order of names_in, so any leftover under any name fails,
    // not just a .tmp.
    std::vector<std::string> expected = {"air-quality_dev_i2c-1_0x77_300C_100ms.state",
                                         "air-quality_dev_i2c-1_0x77_320C_150ms.state", "notes.txt"};
    EXPECT_EQ(names_in(folder), expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The stale .tmp was made by fopen, with mode 0666 less the umask. The state must end as 0600
    // even so, and not take over the leftover's mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_bystanders_untouched();
}

TEST_F(air_state_file_test, WhatIsNotARegularFileIsNeverWrittenOver)
{
    struct {
        const char *what;
        void (*make)(const std::string &path);
    } const cases[] = {
        {"a folder",
         [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             put_text(p + "/inside", "mine\n");
         }},
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a symlink", [](const std::string &p) { ASSERT_EQ(symlink("notes.txt", p.c_str()), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
        c.make(path);
        std::map<std::string, entry> before = listing(folder);
        // The listing does not look into subfolders, so the file inside the folder case is
        // compared by itself. In the other cases this path cannot be opened and both readings are
        // empty.
        std::string inside = file_bytes(path + "/inside");

        tarvel_air_state_file f;
        open_file(&f);
        tarvel_air air = learned_state();
        char message[tarvel_air_state_message_size];
        EXPECT_EQ(tarvel_air_state_load(&f, &air, message, sizeof message), tarvel_air_state_not_regular);
        /* The load said it stays; the syncs keep the state in memory without a word more. */
        for (bool force : {false, true}) {
            EXPECT_EQ(tarvel_air_sync(&f, &air, t0 + 7200, force, message, sizeof message), tarvel_air_sync_kept);
            EXPECT_STREQ(message, "");
        }
        EXPECT_EQ(f.messages, 1u);
        EXPECT_TRUE(listing(folder) == before);
        EXPECT_EQ(file_bytes(path + "/inside"), inside);
        tarvel_air_state_close(&f);
    }
}

TEST_F(air_state_file_test, WhatAppearsAtTheNameLaterIsLeftAsWell)
{
    open_file(&file);
    tarvel_air air = learned_state();
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_state_load(&file, &air, message, sizeof message), tarvel_air_state_missing);
    // The file was missing at the load, so what is found there then does not settle the matter: a
    // sync has to look again before it writes. It reports the FIFO once, and the second sync, with
    // nothing changed, returns the same outcome in silence.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7200, true, message, sizeof message), tarvel_air_sync_kept);
    EXPECT_EQ(message, path + ": not a regular file; the state is kept in memory, and it is left as it is");
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7260, true, message, sizeof message), tarvel_air_sync_kept);
    EXPECT_STREQ(message, "");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
}

TEST_F(air_state_file_test, AFailedWriteSaysSoOnceUntilAWriteSucceeds)
{
    open_file(&file);
    tarvel_air air = learned_state();
    char message[tarvel_air_state_message_size];
    const std::string failed = path + ": cannot be written (Is a directory); the state is kept in memory";
    /* A folder at the .tmp's name fails the write whoever runs the test. */
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7200, true, message, sizeof message), tarvel_air_sync_write_failed);
    EXPECT_EQ(message, failed);
    EXPECT_EQ(file.message, failed);
    // The outcome is still a failure for the caller to see, but the line is not repeated and the
    // count of messages stays at 1.
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7260, true, message, sizeof message), tarvel_air_sync_write_failed);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(file.messages, 1u);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);

    ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
    // A written state ends the silence: the same failure afterwards is news again, gives the same
    // line and raises the count to 2.
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7320, true, message, sizeof message), tarvel_air_sync_written);
    EXPECT_STREQ(message, "");

    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7380, true, message, sizeof message), tarvel_air_sync_write_failed);
    EXPECT_EQ(message, failed);
    EXPECT_EQ(file.messages, 2u);
    expect_bystanders_untouched();
}

/* The time of the state in the file, from its saved line; NaN without a file. */
double saved_in(const std::string &path)
{
    std::string text = file_bytes(path);
    // The search includes the line end before the word, so it matches only at the start of a line.
    // The 7 skips exactly those characters, "\nsaved ", and strtod stops at the next line end.
    size_t at = text.find("\nsaved ");
    return at == std::string::npos ? NAN : strtod(text.c_str() + at + 7, nullptr);
}

TEST_F(air_state_file_test, TwoProgramsWriteAtMostOncePerTenMinutes)
{
    tarvel_air_state_file a, b;
    open_file(&a);
    open_file(&b);
    tarvel_air air_a = fresh(), air_b = fresh();
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_state_load(&a, &air_a, message, sizeof message), tarvel_air_state_missing);
    EXPECT_EQ(tarvel_air_state_load(&b, &air_b, message, sizeof message), tarvel_air_state_missing);

    std::vector<double> writes;
    ino_t inode = 0;
    int written = 0;
    /* The two read the sensor in turn, b half a step after a. */
    for (double t = t0; t < t0 + 3600; t += 1.5) {
        // The steps of 1.5 s are exact in binary, so fmod gives exactly 0 or 1.5 and the turns
        // never slip. Each handle takes its own first reading as the start of its minute, so a is
        // due at 60 s and b at 61.5 s.
        bool is_a = fmod(t - t0, 3) == 0;
        tarvel_air_state_file *f = is_a ? &a : &b;
        tarvel_air *air = is_a ? &air_a : &air_b;
        tarvel_air_input in = {t, 22, 50, 50000, true, true};
        tarvel_air_estimate out;
        ASSERT_TRUE(tarvel_air_update(air, &in, &out));
        if (!tarvel_air_state_due(f, t)) {
            continue;
        }
        tarvel_air_sync_outcome outcome = tarvel_air_sync(f, air, t, false, message, sizeof message);
        // Both outcomes are allowed, but a busy lock is not: the syncs run one after the other, so
        // one that kept the folder's lock after returning would fail the next here.
        ASSERT_TRUE(outcome == tarvel_air_sync_merged || outcome == tarvel_air_sync_written) << t - t0;
        EXPECT_STREQ(message, "");
        written += outcome == tarvel_air_sync_written;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // A changed inode shows that the file was replaced, a check independent of the outcome the
        // sync reports. The saved line must then carry the time of this very sync.
        if (st.st_ino != inode) {
            inode = st.st_ino;
            writes.push_back(t - t0);
            EXPECT_EQ(saved_in(path), t);
        }
    }
    // a finds no file at 60 s and writes; b at 61.5 s finds a state 1.5 s old and merges. Ten
    // minutes later a is due first again, at 660 s, and so on. Each program alone would write as
    // often, so the second one adds no write.
    std::vector<double> expected = {60, 660, 1260, 1860, 2460, 3060};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(written, 6);

    /* At their close both write, and what both learned is in the file. */
    EXPECT_EQ(tarvel_air_sync(&a, &air_a, t0 + 3598.5, true, message, sizeof message), tarvel_air_sync_written);
    EXPECT_EQ(tarvel_air_sync(&b, &air_b, t0 + 3598.5, true, message, sizeof message), tarvel_air_sync_written);
    tarvel_air both = air_a;
    tarvel_air_merge(&both.learned, &air_b.learned);
    tarvel_air loaded = fresh();
    EXPECT_EQ(tarvel_air_state_load(&a, &loaded, message, sizeof message), tarvel_air_state_valid);
    EXPECT_TRUE(same_bytes(&loaded.learned, &both.learned, sizeof both.learned));
    tarvel_air_state_close(&a);
    tarvel_air_state_close(&b);
    expect_bystanders_untouched();
}

TEST_F(air_state_file_test, ASyncMergesWhatAnotherProgramWrote)
{
    tarvel_air_state_file a, b;
    open_file(&a);
    open_file(&b);
    tarvel_air air_a = fresh(), air_b = fresh();
    feed(&air_a, t0, t0 + 3 * 3600);
    feed(&air_b, t0 + 3600, t0 + 5 * 3600, 40000);
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_sync(&a, &air_a, t0 + 3 * 3600, true, message, sizeof message), tarvel_air_sync_written);
    /* Within ten minutes of the file's state: merged, not written. */
    EXPECT_EQ(tarvel_air_sync(&b, &air_b, t0 + 3 * 3600 + 599, false, message, sizeof message), tarvel_air_sync_merged);
    // The sync changed air_b in place, so its state before the merge is made again from the same
    // readings, and a's is merged into that by hand.
    tarvel_air b_alone = fresh();
    feed(&b_alone, t0 + 3600, t0 + 5 * 3600, 40000);
    tarvel_air_learned expected = b_alone.learned;
    tarvel_air_merge(&expected, &air_a.learned);
    EXPECT_TRUE(same_bytes(&air_b.learned, &expected, sizeof expected));
    EXPECT_EQ(saved_in(path), t0 + 3 * 3600);
    /* Ten minutes on, it is written. */
    EXPECT_EQ(tarvel_air_sync(&b, &air_b, t0 + 3 * 3600 + 600, false, message, sizeof message),
              tarvel_air_sync_written);
    EXPECT_EQ(saved_in(path), t0 + 3 * 3600 + 600);
    tarvel_air_state_close(&a);
    tarvel_air_state_close(&b);
}

TEST_F(air_state_file_test, ASyncReplacesWhatIsNotAValidState)
{
    struct {
        const char *what;
        std::string text;
    } const cases[] = {
        {"damaged", replaced(documented, "seen 86400", "seen many")},
        {"another version", replaced(documented, "state 1", "state 2")},
        {"another sensor", replaced(documented, "0x77", "0x76")},
        {"other settings", replaced(documented, "heater 300 100", "heater 300 150")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put_file(path, c.text));
        tarvel_air_state_file f;
        open_file(&f);
        tarvel_air air = learned_state();
        const tarvel_air before = air;
        char message[tarvel_air_state_message_size];
        EXPECT_EQ(tarvel_air_sync(&f, &air, t0 + 6 * 3600, false, message, sizeof message), tarvel_air_sync_written);
        // Nothing of the rejected file may be merged in. Where its seen line is intact, it says
        // 86400, well above the 21600 or so of this state, and a merge, which keeps the larger
        // value, would show it.
        EXPECT_TRUE(same_bytes(&air, &before, sizeof air));
        tarvel_air loaded = fresh();
        EXPECT_EQ(tarvel_air_state_load(&f, &loaded, message, sizeof message), tarvel_air_state_valid);
        EXPECT_TRUE(same_bytes(&loaded.learned, &before.learned, sizeof before.learned));
        tarvel_air_state_close(&f);
    }
    expect_bystanders_untouched();
}

TEST_F(air_state_file_test, WithoutAReadingTimeNothingIsWritten)
{
    open_file(&file);
    tarvel_air air = fresh();
    char message[tarvel_air_state_message_size];
    // Even a forced sync does not write here: with no reading time there is nothing to put in the
    // saved line.
    EXPECT_EQ(tarvel_air_sync(&file, &air, NAN, true, message, sizeof message), tarvel_air_sync_kept);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_TRUE(listing(folder) == bystanders);
}

TEST_F(air_state_file_test, ALockHeldElsewhereSkipsTheSync)
{
    int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock is a flock on the folder itself. It belongs to this open of the folder, not to the
    // process, so it stands against the sync's own open although both are in one program. The sync
    // must return busy at once; waiting would hang the test, as the lock is released further down.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    open_file(&file);
    tarvel_air air = learned_state();
    char message[tarvel_air_state_message_size];
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7200, true, message, sizeof message), tarvel_air_sync_busy);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_TRUE(listing(folder) == bystanders);

    // Closing the one descriptor of that open releases the lock, so the same handle and state can
    // write on the next attempt. Nothing was lost by the skipped sync.
    ASSERT_EQ(close(held), 0);
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7260, true, message, sizeof message), tarvel_air_sync_written);
    EXPECT_EQ(saved_in(path), t0 + 7260);
}

TEST_F(air_state_file_test, TheFolderIsMadeWhenMissing)
{
    std::string nested = root + "/home/.local/state/tarvel";
    char message[tarvel_air_state_message_size];
    // None of the four folders below root exists yet, and each must be made with mode 0700. The
    // two slashes at the end must not reach the file's path or its messages.
    ASSERT_TRUE(
        tarvel_air_state_open(&file, (nested + "//").c_str(), device, address, &profile, message, sizeof message));
    EXPECT_STREQ(message, "");
    EXPECT_EQ(file.path, nested + "/" + name);
    for (const char *part : {"/home", "/home/.local", "/home/.local/state", "/home/.local/state/tarvel"}) {
        struct stat st;
        ASSERT_EQ(stat((root + part).c_str(), &st), 0) << part;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << part;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << part;
    }
    tarvel_air air = fresh();
    EXPECT_EQ(tarvel_air_state_load(&file, &air, message, sizeof message), tarvel_air_state_missing);
    EXPECT_EQ(message, nested + "/" + name + ": no state yet; a fresh burn-in begins");
}

TEST_F(air_state_file_test, AFolderThatCannotBeMadeKeepsTheStateInMemory)
{
    // A regular file stands where a folder would be needed, which fails with "Not a directory" for
    // root as well, unlike a folder closed by its mode.
    std::string blocked = folder + "/notes.txt/tarvel";
    char message[tarvel_air_state_message_size];
    EXPECT_FALSE(tarvel_air_state_open(&file, blocked.c_str(), device, address, &profile, message, sizeof message));
    EXPECT_EQ(message, blocked + ": Not a directory; a fresh burn-in begins, and the state is kept in memory");
    EXPECT_EQ(file.messages, 1u);
    tarvel_air air = learned_state();
    // The handle stays usable after the failed open, so a caller needs no special path: the load
    // and even a forced sync answer no_folder without a second message, and a sync is never due.
    EXPECT_EQ(tarvel_air_state_load(&file, &air, message, sizeof message), tarvel_air_state_no_folder);
    EXPECT_STREQ(message, "");
    EXPECT_FALSE(tarvel_air_state_due(&file, t0));
    EXPECT_EQ(tarvel_air_sync(&file, &air, t0 + 7200, true, message, sizeof message), tarvel_air_sync_no_folder);
    EXPECT_STREQ(message, "");
    EXPECT_TRUE(listing(folder) == bystanders);
}

TEST_F(air_state_file_test, ASyncIsDueAMinuteOfReadingTimeAfterTheLast)
{
    open_file(&file);
    // The steps share one handle and depend on their order. The first call to due sets the start
    // of the minute; the later ones only ask. The distance counts in both directions, so a clock
    // set back by 60 s makes a sync due and does not block it until the old time is reached again.
    struct {
        double time_s;
        bool due;
    } const steps[] = {
        {t0, false}, /* the first reading after the load */
        {t0 + 59.9, false}, {t0 + 60, true},
        {t0 + 30, false}, /* no sync was made at 60 s: the last stays at the first reading */
        {t0 - 60, true},  /* the clock went back a minute */
        {NAN, false},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(tarvel_air_state_due(&file, s.time_s), s.due) << s.time_s - t0;
    }
    tarvel_air air = fresh();
    char message[tarvel_air_state_message_size];
    // The sync moves the start of the minute to 120 s. So 179 is 59 s away and not due, 180 is
    // due, and backwards 60 is due while 61 is not.
    tarvel_air_sync(&file, &air, t0 + 120, false, message, sizeof message);
    EXPECT_FALSE(tarvel_air_state_due(&file, t0 + 179));
    EXPECT_TRUE(tarvel_air_state_due(&file, t0 + 180));
    EXPECT_TRUE(tarvel_air_state_due(&file, t0 + 60)); /* the clock went back a minute */
    EXPECT_FALSE(tarvel_air_state_due(&file, t0 + 61));
}

}  // namespace
