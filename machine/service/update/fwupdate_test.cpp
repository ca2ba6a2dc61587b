// The firmware mode's USB road for this board and its storage requests, and the root file system
// installer, on a fake board: the service tool's records go through the real dispatcher and the
// firmware channel (usbfw_Task run by hand on the fake clock), the state machine is run by hand,
// the board's commands are recorded, real archives are extracted by the host's tar under the board
// root. The CAN layer is the recording fake (pre-operational and NMT commands). The node road runs
// on the virtual bus (fwupdate_bus_test.cpp).
#include "fwupdate.h"

#include "boot.h"

#include "canfake.h"
#include "clock.h"
#include "fakeboard.h"
#include "imgmgr.h"
#include "parameter.h"
#include "sdomgr.h"
#include "swtimer.h"
#include "testsupport.h"
#include "usb.h"
#include "usb_test_support.h"
#include "usbfw.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

typedef std::vector<std::string> Lines;

std::string reply(uint8_t command, uint8_t status)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_FIRMWARE, {4, 2, command, status}));
}

void put_le(std::vector<uint8_t> *bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; i++) {
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

std::vector<uint8_t> image_request(uint8_t target, uint8_t kind, uint8_t type, uint64_t size, uint32_t check,
                                   uint32_t parameter = 0)
{
    std::vector<uint8_t> p = {1, 0, target, kind, type};
    put_le(&p, size, 8);
    put_le(&p, check, 4);
    put_le(&p, parameter, 4);
    return p;
}

std::vector<uint8_t> storage_request(uint8_t target, uint8_t action, uint32_t index)
{
    std::vector<uint8_t> p = {5, 0, target, 0, action};
    put_le(&p, index, 4);
    return p;
}

// Runs a program of the host (test set-up only) and waits for it.
int run_host(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A gzip stream of the bytes (zlib), and back.
std::string gzip(const std::string &bytes)
{
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string gunzip(const std::string &bytes)
{
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    std::string out;
    char chunk[4096];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    return out;
}

// Bytes that do not compress.
std::string noise(size_t count)
{
    std::string bytes;
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += static_cast<char>(state);
    }
    return bytes;
}

// One entry of a tar stream written by hand (ustar): its header and its data blocks. type '0' a
// file, '2' a symbolic link, '1' a hard link, '5' a folder, 'L' a GNU long name, 'x' a pax header.
std::string tar_entry(const std::string &name, char type, const std::string &data = "", const std::string &link = "")
{
    std::string header(512, '\0');
    header.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    header.replace(100, 7, type == '5' ? "0000755" : "0000644");
    header.replace(108, 7, "0000000");
    header.replace(116, 7, "0000000");
    char number[16];
    std::snprintf(number, sizeof number, "%011o", static_cast<unsigned>(data.size()));
    header.replace(124, 11, number);
    header.replace(136, 11, "00000000000");
    header[156] = type;
    header.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, 100));
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char byte : header) {
        sum += byte;
    }
    std::snprintf(number, sizeof number, "%06o", sum);
    header.replace(148, 7, std::string(number, 6) + '\0');
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

// A gzip'ed tar stream of the entries, with its end.
std::string tar_gz_of(const std::vector<std::string> &entries)
{
    std::string tar;
    for (const std::string &entry : entries) {
        tar += entry;
    }
    return gzip(tar + std::string(1024, '\0'));
}

// A tar stream without the zero blocks that end it.
std::string without_end(std::string tar)
{
    while (tar.size() >= 512 && tar.compare(tar.size() - 512, 512, std::string(512, '\0')) == 0) {
        tar.resize(tar.size() - 512);
    }
    return tar;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The boot flag read before the slot is touched, and set to the running slot when it named the
// slot to be written (set_first).
Lines flag_check(const std::string &set_first = "")
{
    Lines lines = {"/sbin/modprobe mtd_dataflash", "/sbin/fw_printenv vrd_bootflag"};
    if (!set_first.empty()) {
        lines.push_back("/sbin/fw_setenv vrd_bootflag " + set_first);
    }
    lines.push_back("/sbin/rmmod mtd_dataflash");
    return lines;
}

// What an installation runs, in order, when every step succeeds; with copy_movies the running
// system's movies are copied into a new system whose GUI folder has none.
Lines install_commands(const std::string &target, const std::string &archive, const std::string &flag,
                       bool copy_movies = false, const std::string &set_first = "")
{
    Lines lines = flag_check(set_first);
    Lines slot = {"/sbin/mkfs.ext4 -F " + target,
                  "/bin/mount -t ext4 -o noatime,noexec,silent " + target + " /tmp/rootfs.XXXXXX",
                  "/bin/tar xzfm " + archive + " -C /tmp/rootfs.XXXXXX"};
    lines.insert(lines.end(), slot.begin(), slot.end());
    if (copy_movies) {
        lines.push_back("/bin/cp -a /opt/vrd/Velloscreen/movies /tmp/rootfs.XXXXXX/opt/vrd/Velloscreen/");
    }
    Lines rest = {"/bin/umount /tmp/rootfs.XXXXXX", "/sbin/modprobe mtd_dataflash",
                  "/sbin/fw_setenv vrd_bootflag " + flag, "/sbin/rmmod mtd_dataflash"};
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

class FirmwareMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_update_tools();
        make_dirs(board.root().path("/mnt/data"));
        ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
        make_dirs(board.root().path(lun_folder));
        ASSERT_EQ(parameter_Init(), 0);
        clock_Fake_Enable(1000000000000ull);
        swtimer_Init();
        Timer_Task(); // the soft timers count from here
        canfake_Reset();
        sdomgr_Init();
        imgmgr_Reset();
        usb_Reset();
        fwupdate_Init();
    }
    void TearDown() override
    {
        fwupdate_Install_Join();
        imgmgr_Reset();
        parameter_Deinit();
        clock_Fake_Disable();
    }

    // The commands the board ran so far, with the board root taken out and the temporary mount
    // point's name fixed.
    Lines commands() const
    {
        Lines lines;
        std::istringstream text(board.get("/tmp/commands.log"));
        std::string line;
        while (std::getline(text, line)) {
            std::string::size_type at;
            while ((at = line.find(board.folder())) != std::string::npos) {
                line.erase(at, board.folder().size());
            }
            lines.push_back(std::regex_replace(line, std::regex("rootfs\\.[A-Za-z0-9]{6}"), "rootfs.XXXXXX"));
        }
        return lines;
    }
    void forget_commands() { board.root().write("/tmp/commands.log", ""); }

    // A record from the host, one run of the channel's task and one of the state machine; what
    // the board answered.
    Lines command(const std::vector<uint8_t> &payload)
    {
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_FIRMWARE, payload));
        usbfw_Task();
        fwupdate_State_Run();
        return usb_test_Texts(usb_test_Sent());
    }
    // The image's bytes in data commands of up to 57 bytes, each answered before the next.
    void send_data(const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += USBFW_DATA_MAX) {
            size_t count = std::min<size_t>(USBFW_DATA_MAX, bytes.size() - at);
            std::vector<uint8_t> p = {2, static_cast<uint8_t>(count + 2), 0, 0};
            p.insert(p.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + count));
            ASSERT_EQ(command(p), Lines{reply(2, 0x01)}) << "at " << at;
        }
    }
    // The end of block, then the state machine until it answers (the installation runs on the
    // worker, which is awaited).
    Lines end_of_block(uint8_t kind, uint32_t check)
    {
        std::vector<uint8_t> p = {3, 0, 0, kind};
        put_le(&p, check, 4);
        Lines replies = command(p);
        for (int pass = 0; pass < 10 && replies.empty(); ++pass) {
            fwupdate_Install_Join();
            fwupdate_State_Run();
            replies = usb_test_Texts(usb_test_Sent());
        }
        return replies;
    }
    // The fake clock and the soft timers on in 10 ms steps, as the timer task runs, with a pass of
    // the state machine after each.
    void run_ms(uint64_t ms)
    {
        for (uint64_t done = 0; done < ms; done += 10) {
            clock_Fake_Advance_ns(10 * 1000000ull);
            Timer_Task();
            fwupdate_State_Run();
        }
    }
    // An archive of the given files (name, content), made by the host's tar.
    std::string archive(const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::string folder = board.root().path("/archive-source");
        remove_tree(folder);
        for (const auto &file : files) {
            board.root().write("/archive-source/" + file.first, file.second);
        }
        std::string path = board.root().path("/archive.tar.gz");
        EXPECT_EQ(run_host({"/bin/tar", "czf", path, "-C", folder, "."}), 0);
        remove_tree(folder);
        return file_bytes(path);
    }
    static uint16_t crc_of(const std::string &bytes)
    {
        return static_cast<uint16_t>(
            UsbHost::firmware_check(2, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    }
    // A file of a slot's system (the fake board keeps slot N in the folder /slot/mmcblk0pN).
    std::string slot_file(int slot, const std::string &path) const
    {
        return board.get("/slot/mmcblk0p" + std::to_string(slot) + path);
    }
    // The mount folders "/tmp/rootfs.XXXXXX" that are left.
    Lines mount_folders_left() const
    {
        Lines left;
        DIR *listing = opendir((board.folder() + "/tmp").c_str());
        while (const dirent *entry = listing ? readdir(listing) : nullptr) {
            if (std::string(entry->d_name).rfind("rootfs.", 0) == 0) {
                left.push_back(entry->d_name);
            }
        }
        if (listing != nullptr) {
            closedir(listing);
        }
        return left;
    }
    bool preoperational_requested()
    {
        for (const canfake_Op_t &op : canfake_Ops()) {
            if (op.kind == CANFAKE_ENTER_PREOPERATIONAL) {
                return true;
            }
        }
        return false;
    }

    const std::string lun_folder = "/sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0";
    FakeBoard board;
    LogCapture log;
};

TEST(FirmwareCheck, SumAndCrcAndWhatNeverMatches)
{
    const uint8_t ff_01[] = {0xFF, 0x01};
    EXPECT_EQ(fwupdate_Sum_Update(0, ff_01, 2), 0x0100);
    const uint8_t two[] = {0x02};
    EXPECT_EQ(fwupdate_Sum_Update(0xFFFF, two, 1), 0x0001); // the sum wraps at 16 bits
    const struct {
        const char *name;
        uint8_t kind;
        uint32_t host;
        bool matches;
    } rows[] = {
        {"sum", 1, 0x0100, true},
        {"sum, the crc's value", 1, 0x29B1, false},
        {"sum above 16 bits", 1, 0x10100, false},
        {"crc", 2, 0x29B1, true},
        {"crc, the sum's value", 2, 0x0100, false},
        {"crc above 16 bits", 2, 0x129B1, false},
        {"no kind", 0, 0x0100, false},
        {"kind 3", 3, 0x29B1, false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(fwupdate_Check_Matches(row.kind, row.host, 0x0100, 0x29B1), row.matches) << row.name;
    }
}

// The mount table as the kernel writes it and as it may be cut: the first two fields of each line
// that has them, split at any blank.
TEST(FirmwareMountTable, TakesDeviceAndPointOfEachWholeLine)
{
    const struct {
        const char *name;
        const char *text;
        std::vector<std::string> entries; // "<device> <point>"
    } rows[] = {
        {"laid board", "/dev/mmcblk0p1 / ext4 ro,relatime 0 0\n/dev/mmcblk0p4 /mnt/media vfat rw,relatime 0 0\n",
         {"/dev/mmcblk0p1 /", "/dev/mmcblk0p4 /mnt/media"}},
        {"escaped blank kept", "/dev/sda1 /mnt/usb\\040stick vfat rw 0 0\n", {"/dev/sda1 /mnt/usb\\040stick"}},
        {"tabs, no line end", "tmpfs\t/tmp\ttmpfs", {"tmpfs /tmp"}},
        {"short and blank lines skipped", "\n/dev/mmcblk0p2\n   \n/dev/mmcblk0p3 /mnt/data\n", {"/dev/mmcblk0p3 /mnt/data"}},
        {"carriage returns are blanks", "/dev/mmcblk0p2\r/tmp/rootfs.Ab12Cd\r\n", {"/dev/mmcblk0p2 /tmp/rootfs.Ab12Cd"}},
        {"empty", "", {}},
    };
    for (const auto &row : rows) {
        std::vector<std::string> entries;
        for (const fwupdate_Mount_t &mount : fwupdate_Mount_Table(row.text)) {
            entries.push_back(mount.device + " " + mount.point);
        }
        EXPECT_EQ(entries, row.entries) << row.name;
    }
}

TEST_F(FirmwareMode, ImageRequestsThatAreRefused)
{
    const struct {
        const char *name;
        std::vector<uint8_t> request;
    } rows[] = {
        {"file type 0", image_request(1, 2, 0, 100, 0)},
        {"file type 4", image_request(1, 2, 4, 100, 0)},
        {"a node that is not on the machine", image_request(3, 2, 2, 100, 0)},
        {"image size 0", image_request(1, 2, 3, 0, 0xFFFF)},
        {"check kind 0", image_request(1, 0, 3, 100, 0)},
        {"check kind 3", image_request(2, 3, 2, 100, 0)},
        {"this board with an image parameter", image_request(1, 2, 3, 100, 0, 5)},
    };
    for (const auto &row : rows) {
        canfake_Ops_Clear();
        EXPECT_EQ(command(row.request), Lines{reply(1, 0x20)}) << row.name;
        EXPECT_FALSE(fwupdate_Is_Active()) << row.name;
        EXPECT_TRUE(preoperational_requested()) << row.name; // after every request
    }
    EXPECT_EQ(sdomgr_Is_Idle(), 1); // no node was written to

    // While an image of the image manager is applying, nothing happens at all.
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_OK);
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_APPLYING);
    canfake_Ops_Clear();
    EXPECT_EQ(command(image_request(1, 2, 3, 100, 0)), Lines{reply(1, 0x20)});
    EXPECT_TRUE(log.contains(LOG_INFO, "ignoring sarnith firmware request due to OTA update"));
    EXPECT_FALSE(preoperational_requested());
    EXPECT_FALSE(board.root().exists(FWUPDATE_ARCHIVE_FILE));
    imgmgr_Reset();

    // The archive file cannot be made (no media partition): a few tries, then a refusal.
    remove_tree(board.root().path("/mnt/media"));
    EXPECT_EQ(command(image_request(1, 2, 3, 100, 0)), Lines{reply(1, 0x20)});
    EXPECT_TRUE(log.contains(LOG_ERR, "could not create /mnt/media/.update_archive.temp: No such file or directory"));
    EXPECT_FALSE(fwupdate_Is_Active());
}

TEST_F(FirmwareMode, AnArchiveForThisBoardIsCheckedThenInstalled)
{
    std::string bytes = archive({{"etc/version", "2.0\n"}, {"opt/vrd/Velloscreen/movies/intro.mp4", "new movie"}});
    uint16_t crc = crc_of(bytes);
    EXPECT_EQ(command(image_request(1, 2, 3, bytes.size(), crc)), Lines{reply(1, 0x01)});
    EXPECT_EQ(fwupdate_State(), FW_State_Data);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Firmware state-machine set to FW_State_Data"));
    send_data(bytes);
    EXPECT_EQ(board.get(FWUPDATE_ARCHIVE_FILE), bytes);
    EXPECT_EQ(commands(), Lines{}); // nothing is installed before the check value is in
    EXPECT_EQ(end_of_block(2, crc), Lines{reply(3, 0x01)});
    EXPECT_EQ(commands(), install_commands("/dev/mmcblk0p2", FWUPDATE_ARCHIVE_FILE, "try_2", false));
    EXPECT_EQ(slot_file(2, "/etc/version"), "2.0\n");
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "ver=U-Boot 2019.04 (vorlund)\nvrd_bootflag=try_2\n");
    // The marker that keeps the new slot's "try" across restarts of the program in this boot.
    EXPECT_EQ(board.get(BOOT_PENDING_MARKER), "try_2 \n");
    // Neither the archive nor the mount folder is left.
    EXPECT_FALSE(board.root().exists(FWUPDATE_ARCHIVE_FILE));
    EXPECT_EQ(mount_folders_left(), Lines{});
    // The final screen for 100 ms, then idle.
    EXPECT_EQ(fwupdate_State(), FW_State_Finish);
    run_ms(90);
    EXPECT_EQ(fwupdate_State(), FW_State_Finish);
    run_ms(10);
    EXPECT_EQ(fwupdate_State(), FW_State_Idle);
}

TEST_F(FirmwareMode, AnArchiveWhoseCheckValueDiffersIsNeverExtracted)
{
    std::string bytes = archive({{"etc/version", "2.0\n"}});
    uint16_t crc = crc_of(bytes);
    // All the bytes came, the check value is wrong: failed (0x80).
    ASSERT_EQ(command(image_request(1, 2, 3, bytes.size(), crc)), Lines{reply(1, 0x01)});
    send_data(bytes);
    EXPECT_EQ(end_of_block(2, crc ^ 0x0101), Lines{reply(3, 0x80)});
    EXPECT_EQ(fwupdate_State(), FW_State_Idle);
    EXPECT_EQ(commands(), Lines{});
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "vrd_bootflag=active_1\nver=U-Boot 2019.04 (vorlund)\n");

    // Fewer bytes than announced and a check value that differs: refused (0x20). A check value
    // over 16 bits never matches.
    ASSERT_EQ(command(image_request(1, 2, 3, bytes.size() + 1, crc)), Lines{reply(1, 0x01)});
    send_data(bytes);
    EXPECT_EQ(end_of_block(2, crc ^ 1), Lines{reply(3, 0x20)});
    ASSERT_EQ(command(image_request(1, 2, 3, bytes.size(), 0x10000u | crc)), Lines{reply(1, 0x01)});
    send_data(bytes);
    EXPECT_EQ(end_of_block(2, 0x10000u | crc), Lines{reply(3, 0x80)});
    EXPECT_EQ(commands(), Lines{});

    // The sum when the request chose it.
    uint32_t sum = UsbHost::firmware_check(1, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_EQ(command(image_request(1, 1, 3, bytes.size(), sum)), Lines{reply(1, 0x01)});
    send_data(bytes);
    EXPECT_EQ(end_of_block(1, sum), Lines{reply(3, 0x01)});
    EXPECT_EQ(commands(), install_commands("/dev/mmcblk0p2", FWUPDATE_ARCHIVE_FILE, "try_2"));
}

TEST_F(FirmwareMode, ABadArchiveOverUsbNeverTouchesTheOtherSlot)
{
    // A good installation first: slot 2 holds a whole system and the boot flag names it.
    std::string good = archive({{"etc/version", "2.0\n"}, {"opt/vrd/data", std::string(3000, 'd')}});
    ASSERT_EQ(command(image_request(1, 2, 3, good.size(), crc_of(good))), Lines{reply(1, 0x01)});
    send_data(good);
    ASSERT_EQ(end_of_block(2, crc_of(good)), Lines{reply(3, 0x01)});
    run_ms(100);
    ASSERT_EQ(board.get("/tmp/bootloader.env"), "ver=U-Boot 2019.04 (vorlund)\nvrd_bootflag=try_2\n");

    std::string tar_bytes = gunzip(good);
    std::string damaged_crc = good;
    damaged_crc[good.size() - 8] = static_cast<char>(damaged_crc[good.size() - 8] ^ 0x55); // the gzip CRC-32
    std::string bad_header = tar_bytes;
    bad_header[0] = static_cast<char>(bad_header[0] ^ 1); // the first name, its checksum not
    const struct {
        const char *name;
        std::string bytes;
        const char *why;
    } rows[] = {
        {"eight bytes of text", "8 bytes!", "not gzip data"},
        {"the archive cut short", good.substr(0, good.size() / 2), "gzip stream: unexpected end of file"},
        {"its gzip CRC damaged", damaged_crc, "gzip stream: incorrect data check"},
        {"gzip of what is no tar", gzip(std::string(2048, 'x')), "a tar header's checksum is wrong"},
        {"a tar header damaged", gzip(bad_header), "a tar header's checksum is wrong"},
        {"a tar without its end", gzip(without_end(tar_bytes)), "the tar stream has no end"},
        {"a tar cut inside an entry", gzip(tar_bytes.substr(0, tar_bytes.find(std::string(3000, 'd')) + 512)),
         "the tar stream ends inside an entry"},
        {"gzip of nothing", gzip(""), "no entries"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        forget_commands();
        log.clear();
        ASSERT_EQ(command(image_request(1, 2, 3, row.bytes.size(), crc_of(row.bytes))), Lines{reply(1, 0x01)});
        send_data(row.bytes);
        EXPECT_EQ(end_of_block(2, crc_of(row.bytes)), Lines{reply(3, 0x80)});
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("rootfs update ") + FWUPDATE_ARCHIVE_FILE +
                                              " is not a whole archive: " + row.why))
            << ::testing::PrintToString(log.texts());
        EXPECT_EQ(fwupdate_State(), FW_State_Idle);
        // Nothing ran: the other slot keeps its whole system and the flag still names it.
        EXPECT_EQ(commands(), Lines{});
        EXPECT_EQ(slot_file(2, "/etc/version"), "2.0\n");
        EXPECT_EQ(board.get("/tmp/bootloader.env"), "ver=U-Boot 2019.04 (vorlund)\nvrd_bootflag=try_2\n");
        EXPECT_FALSE(board.root().exists(FWUPDATE_ARCHIVE_FILE));
    }
}

TEST_F(FirmwareMode, AnArchiveThatCannotBeWrittenFailsTheTransfer)
{
    std::string bytes = archive({{"etc/version", "2.0\n"}, {"opt/vrd/data", noise(4000)}});
    ASSERT_EQ(bytes.size() > 2000, true);
    ASSERT_EQ(command(image_request(1, 2, 3, bytes.size(), crc_of(bytes))), Lines{reply(1, 0x01)});
    // The media partition takes no more than 1000 bytes of a file: writes beyond fail (EFBIG).
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    send_data(bytes); // every data command is still answered
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(end_of_block(2, crc_of(bytes)), Lines{reply(3, 0x80)});
    EXPECT_TRUE(log.contains(LOG_ERR, std::string("the archive could not be written to ") + FWUPDATE_ARCHIVE_FILE +
                                          "; not installed"));
    EXPECT_EQ(commands(), Lines{});
    EXPECT_FALSE(board.root().exists(FWUPDATE_ARCHIVE_FILE));
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "vrd_bootflag=active_1\nver=U-Boot 2019.04 (vorlund)\n");
}

TEST_F(FirmwareMode, TheInstallationRunsBesideTheWatchedThreads)
{
    // Formatting takes as long as the test says: meanwhile the state machine and the channel go
    // on, and a further request is refused.
    // The formatting says when it has begun (mkfs.started) and waits for the test (mkfs.go).
    ASSERT_EQ(mkfifo(board.root().path("/tmp/mkfs.go").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(board.root().path("/tmp/mkfs.started").c_str(), 0600), 0);
    board.root().script("/sbin/mkfs.ext4", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                           "echo started > \"$BOARD_ROOT/tmp/mkfs.started\"\n"
                                           "read line < \"$BOARD_ROOT/tmp/mkfs.go\"\n");
    std::string bytes = archive({{"etc/version", "2.0\n"}});
    ASSERT_EQ(command(image_request(1, 2, 3, bytes.size(), crc_of(bytes))), Lines{reply(1, 0x01)});
    send_data(bytes);
    std::vector<uint8_t> end = {3, 0, 0, 2};
    put_le(&end, crc_of(bytes), 4);
    EXPECT_EQ(command(end), Lines{});
    fwupdate_State_Run(); // the end of block: the installation starts
    EXPECT_TRUE(fwupdate_Install_Busy());
    // Blocks until the worker's formatting has begun: from here the worker holds the installation.
    std::ifstream started(board.root().path("/tmp/mkfs.started"));
    std::string word;
    ASSERT_TRUE(std::getline(started, word));
    EXPECT_EQ(word, "started");
    for (int pass = 0; pass < 20; ++pass) {
        fwupdate_State_Run();
        usbfw_Task();
    }
    EXPECT_EQ(fwupdate_State(), FW_State_End);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Lines{});
    EXPECT_EQ(fwupdate_Request(), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "firmware request refused: an installation is running"));
    // One installation at a time: the image manager's would wait for none, it fails.
    EXPECT_EQ(fwupdate_Install_Rootfs(FWUPDATE_ARCHIVE_FILE), 1);
    EXPECT_TRUE(log.contains(LOG_ERR, "a rootfs update is already being applied"));

    int go = open(board.root().path("/tmp/mkfs.go").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(go, 0);
    ASSERT_EQ(write(go, "\n", 1), 1);
    close(go);
    fwupdate_Install_Join();
    fwupdate_State_Run();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Lines{reply(3, 0x01)});
}

TEST_F(FirmwareMode, TheInstallerChoosesTheSlotThatDidNotBoot)
{
    std::string bytes = archive({{"etc/version", "3.0\n"}});
    board.root().write("/tmp/fotaStage/rootfs.tar.gz", bytes);
    const struct {
        const char *cmdline;
        const char *target;
        const char *flag;
        int slot;
        const char *set_first; // the flag named the slot to write: pointed at the other one first
    } rows[] = {
        {"console=ttyS0 root=/dev/mmcblk0p1 rootwait", "/dev/mmcblk0p2", "try_2", 2, ""},
        {"root=/dev/mmcblk0p2 rootwait", "/dev/mmcblk0p1", "try_1", 1, ""},
        {"root=/dev/sda1", "/dev/mmcblk0p1", "try_1", 1, "active_2"},
    };
    board.root().write("/proc/mounts", "/dev/mmcblk0p3 /mnt/data ext4 rw 0 0\n");
    for (const auto &row : rows) {
        board.root().write("/proc/cmdline", std::string(row.cmdline) + "\n");
        forget_commands();
        log.clear();
        EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 0) << row.cmdline;
        EXPECT_TRUE(log.contains(LOG_INFO, std::string("applying rootfs update to ") + row.target));
        EXPECT_EQ(commands(), install_commands(row.target, "/tmp/fotaStage/rootfs.tar.gz", row.flag, false,
                                               row.set_first))
            << row.cmdline;
        // The new system has no GUI folder to take the movies.
        EXPECT_TRUE(log.contains(LOG_WARNING, "could not copy movies to new rootfs"));
        EXPECT_EQ(slot_file(row.slot, "/etc/version"), "3.0\n");
        EXPECT_EQ(mount_folders_left(), Lines{});
    }
}

TEST_F(FirmwareMode, TheInstallerRefusesAMountedSlotAndStopsAtTheFirstFailure)
{
    std::string bytes = archive({{"etc/version", "3.0\n"}});
    board.root().write("/tmp/fotaStage/rootfs.tar.gz", bytes);
    // The slot to write is mounted: it is not formatted.
    board.root().write("/proc/mounts", "/dev/mmcblk0p1 / ext4 ro 0 0\n/dev/mmcblk0p2 /mnt/other ext4 rw 0 0\n");
    EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 1);
    EXPECT_TRUE(log.contains(LOG_ERR, "/dev/mmcblk0p2 is mounted, not formatting it"));
    EXPECT_EQ(commands(), Lines{});
    // A mount table that cannot be read counts as mounted.
    unlink(board.root().path("/proc/mounts").c_str());
    EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not read /proc/mounts"));
    EXPECT_EQ(commands(), Lines{});

    const std::string active = "vrd_bootflag=active_1\nver=U-Boot 2019.04 (vorlund)\n";
    const std::string tried = "vrd_bootflag=try_2\nver=U-Boot 2019.04 (vorlund)\n";
    const Lines slot = {"/sbin/mkfs.ext4 -F /dev/mmcblk0p2",
                        "/bin/mount -t ext4 -o noatime,noexec,silent /dev/mmcblk0p2 /tmp/rootfs.XXXXXX",
                        "/bin/tar xzfm /tmp/fotaStage/rootfs.tar.gz -C /tmp/rootfs.XXXXXX",
                        "/bin/umount /tmp/rootfs.XXXXXX"};
    auto join = [](Lines a, const Lines &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char *name;
        const char *failing; // the program that fails
        const char *flag_before;
        const char *message;
        Lines commands;
    } rows[] = {
        {"formatting", "/sbin/mkfs.ext4", active.c_str(), "could not mkfs.ext4 /dev/mmcblk0p2",
         join(flag_check(), {slot[0]})},
        {"mounting", "/bin/mount", active.c_str(), "could not mount /dev/mmcblk0p2 to /tmp/rootfs.",
         join(flag_check(), {slot[0], slot[1]})},
        {"extracting", "/bin/tar", active.c_str(), "could not extract rootfs update", join(flag_check(), slot)},
        // The flag named the slot to write (an earlier installation not yet booted) and cannot be
        // pointed away from it: the slot is not touched.
        {"pointing the flag away", "/sbin/fw_setenv", tried.c_str(), "could not set vrd_bootflag active_1",
         flag_check("active_1")},
        // The new slot is whole, the flag cannot name it: it still names the running one.
        {"naming the new slot", "/sbin/fw_setenv", active.c_str(), "could not set vrd_bootflag try_2",
         install_commands("/dev/mmcblk0p2", "/tmp/fotaStage/rootfs.tar.gz", "try_2")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        board.add_update_tools();
        board.root().write("/tmp/bootloader.env", row.flag_before);
        board.root().write(BOOT_PENDING_MARKER, "try_2 \n"); // an earlier installation's
        board.root().script(row.failing, "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\nexit 1\n");
        forget_commands();
        log.clear();
        EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 1);
        bool logged = false;
        for (const std::string &text : log.texts()) {
            logged = logged || text.rfind(row.message, 0) == 0;
        }
        EXPECT_TRUE(logged);
        EXPECT_EQ(commands(), row.commands);
        // The flag never names a slot that was touched, and no start keeps a "try" of it.
        std::string flag = board.get("/tmp/bootloader.env");
        EXPECT_TRUE(flag == active || (flag == tried && std::string(row.failing) == "/sbin/fw_setenv")) << flag;
        EXPECT_FALSE(board.root().exists(BOOT_PENDING_MARKER));
        EXPECT_EQ(mount_folders_left(), Lines{});
    }

    unlink(board.root().path("/proc/cmdline").c_str());
    EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not open /proc/cmdline"));
}

TEST_F(FirmwareMode, LeftoversOfAnInstallationCutShortAreUnmountedAndRemoved)
{
    board.root().write("/tmp/fotaStage/rootfs.tar.gz", archive({{"etc/version", "5.0\n"}}));
    // An empty mount folder, and one with slot 2 still mounted on it.
    make_dirs(board.root().path("/tmp/rootfs.Ab12Cd"));
    ASSERT_EQ(symlink(board.root().path("/slot/mmcblk0p2").c_str(), board.root().path("/tmp/rootfs.Ef34Gh").c_str()),
              0);
    board.root().write("/proc/mounts", "/dev/mmcblk0p1 / ext4 ro 0 0\n/dev/mmcblk0p2 /tmp/rootfs.Ef34Gh ext4 rw 0 0\n");
    EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 0);
    Lines expected = {"/bin/umount /tmp/rootfs.XXXXXX"};
    Lines install = install_commands("/dev/mmcblk0p2", "/tmp/fotaStage/rootfs.tar.gz", "try_2");
    expected.insert(expected.end(), install.begin(), install.end());
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(mount_folders_left(), Lines{});
    EXPECT_EQ(slot_file(2, "/etc/version"), "5.0\n");
    EXPECT_EQ(board.get("/proc/mounts"), "/dev/mmcblk0p1 / ext4 ro 0 0\n");
}

// A start after a USB transfer or an installation cut short: the half-received archive is never
// installed and goes, the installer's mount folders are unmounted and go; the media drive's other
// files and a "rootfs.tar.gz" the host left there stay.
TEST_F(FirmwareMode, LeftoversOfATransferCutShortAreRemovedAtStart)
{
    board.root().write(FWUPDATE_ARCHIVE_FILE, std::string(5000, 'a'));
    board.root().write(FWUPDATE_LEFT_ARCHIVE, "left by the host");
    board.root().write("/mnt/media/movies/intro.mp4", "movie");
    make_dirs(board.root().path("/tmp/rootfs.Ab12Cd"));
    ASSERT_EQ(symlink(board.root().path("/slot/mmcblk0p2").c_str(), board.root().path("/tmp/rootfs.Ef34Gh").c_str()),
              0);
    board.root().write("/proc/mounts", "/dev/mmcblk0p1 / ext4 ro 0 0\n/dev/mmcblk0p2 /tmp/rootfs.Ef34Gh ext4 rw 0 0\n");
    forget_commands();
    fwupdate_Init();
    EXPECT_FALSE(board.root().exists(FWUPDATE_ARCHIVE_FILE));
    EXPECT_TRUE(log.contains(LOG_INFO, "removed /mnt/media/.update_archive.temp of a transfer cut short"));
    EXPECT_EQ(mount_folders_left(), Lines{});
    EXPECT_EQ(commands(), Lines{"/bin/umount /tmp/rootfs.XXXXXX"});
    EXPECT_EQ(board.get("/proc/mounts"), "/dev/mmcblk0p1 / ext4 ro 0 0\n");
    EXPECT_EQ(board.get(FWUPDATE_LEFT_ARCHIVE), "left by the host");
    EXPECT_EQ(board.get("/mnt/media/movies/intro.mp4"), "movie");
    EXPECT_EQ(fwupdate_State(), FW_State_Idle);
}

TEST_F(FirmwareMode, TheRunningSystemsMoviesGoIntoANewSystemWithoutThem)
{
    board.root().write("/opt/vrd/Velloscreen/movies/intro.mp4", "the running movie");
    board.root().write("/tmp/fotaStage/without.tar.gz", archive({{"opt/vrd/Velloscreen/app", "gui"}}));
    ASSERT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/without.tar.gz"), 0);
    EXPECT_EQ(commands(), install_commands("/dev/mmcblk0p2", "/tmp/fotaStage/without.tar.gz", "try_2", true));
    EXPECT_EQ(slot_file(2, "/opt/vrd/Velloscreen/movies/intro.mp4"), "the running movie");

    forget_commands();
    board.root().write("/tmp/fotaStage/with.tar.gz", archive({{"opt/vrd/Velloscreen/movies/intro.mp4", "new"}}));
    ASSERT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/with.tar.gz"), 0);
    // The flag named slot 2 (the first installation): pointed back at slot 1 before formatting.
    EXPECT_EQ(commands(), install_commands("/dev/mmcblk0p2", "/tmp/fotaStage/with.tar.gz", "try_2", false, "active_1"));
    EXPECT_EQ(slot_file(2, "/opt/vrd/Velloscreen/movies/intro.mp4"), "new");
}

// Entries whose names would land outside the folder the archive is extracted into are refused
// before anything is touched; links of a root file system (absolute targets, ".." in a symbolic
// link's target) are not.
TEST_F(FirmwareMode, AnArchiveWhoseEntriesLeaveItIsRefused)
{
    const std::string version = tar_entry("etc/version", '0', "2.0\n");
    const std::string pax_path = "29 path=opt/../../etc/shadow\n";
    const struct {
        const char *name;
        std::vector<std::string> entries;
        const char *why; // nullptr: whole
    } rows[] = {
        {"a name with ..", {version, tar_entry("opt/../../host/file", '0', "x")},
         "an entry's name leaves the archive: opt/../../host/file"},
        {"an absolute name", {tar_entry("/etc/passwd", '0', "x")}, "an entry's name leaves the archive: /etc/passwd"},
        {"a name that is ..", {tar_entry("..", '5')}, "an entry's name leaves the archive: .."},
        {"a hard link to ..", {tar_entry("etc/shadow", '1', "", "../../etc/shadow")},
         "a hard link leaves the archive: etc/shadow -> ../../etc/shadow"},
        {"a hard link to an absolute name", {tar_entry("etc/shadow", '1', "", "/etc/shadow")},
         "a hard link leaves the archive: etc/shadow -> /etc/shadow"},
        {"a file beneath a link of the archive",
         {tar_entry("opt/vrd/Velloscreen", '2', "", "/home"), tar_entry("./opt/vrd/Velloscreen/movies/a", '0', "x")},
         "an entry lies beneath a symbolic link of the archive: ./opt/vrd/Velloscreen/movies/a"},
        {"a GNU long name with ..", {tar_entry("././@LongLink", 'L', "a/../../b\n"), tar_entry("x", '0', "x")},
         "an entry's name leaves the archive: a/../../b\n"},
        {"a pax path with ..", {tar_entry("PaxHeader/x", 'x', pax_path), tar_entry("x", '0', "x")},
         "an entry's name leaves the archive: opt/../../etc/shadow"},
        {"links of a root file system",
         {tar_entry("./bin/sh", '2', "", "/bin/busybox"), tar_entry("./lib/libz.so", '2', "", "../usr/lib/libz.so"),
          tar_entry("./usr/bin/ls", '1', "", "./bin/busybox"), version},
         nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        board.root().write("/tmp/fotaStage/rootfs.tar.gz", tar_gz_of(row.entries));
        if (row.why == nullptr) {
            EXPECT_EQ(fwupdate_Archive_Check("/tmp/fotaStage/rootfs.tar.gz"), 0) << ::testing::PrintToString(log.texts());
            continue;
        }
        forget_commands();
        EXPECT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 1);
        std::string why = row.why;
        for (char &c : why) {
            c = c == '\n' ? '?' : c;
        }
        EXPECT_TRUE(log.contains(LOG_ERR, "rootfs update /tmp/fotaStage/rootfs.tar.gz is not a whole archive: " + why))
            << ::testing::PrintToString(log.texts());
        EXPECT_EQ(commands(), Lines{});
    }
}

// A new system whose GUI folder is a link: followed inside the new system as if it were "/". A link
// to an absolute path that exists only outside the new system (the running system's folders, a
// host folder beside the board root) leads nowhere there, and nothing is written outside the slot;
// an absolute link to a folder of the new system takes the movies there.
TEST_F(FirmwareMode, TheNewSystemsLinksAreFollowedInsideItOnly)
{
    board.root().write("/opt/vrd/Velloscreen/movies/intro.mp4", "the running movie");
    const std::string host_folder = board.folder() + "-host";
    make_dirs(host_folder + "/velloscreen");
    make_dirs(board.root().path("/opt/vrd/elsewhere"));
    struct Row {
        const char *name;
        std::string target;      // of the new system's opt/vrd/Velloscreen
        bool folder_in_new;      // the new system has a folder opt/vrd/gui-2
        const char *movies_at;   // where the movies land in the slot, nullptr: nowhere
    };
    const Row rows[] = {
        {"an absolute link to a host folder", host_folder + "/velloscreen", false, nullptr},
        {"an absolute link to a folder of the running system", "/opt/vrd/elsewhere", false, nullptr},
        {"a relative link out of the new system", "../../../../../../../../../../.." + host_folder + "/velloscreen",
         false, nullptr},
        {"an absolute link into the new system", "/opt/vrd/gui-2", true, "/opt/vrd/gui-2/movies/intro.mp4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        forget_commands();
        log.clear();
        std::vector<std::string> entries = {tar_entry("./etc/version", '0', "2.0\n"),
                                            tar_entry("./opt/vrd/Velloscreen", '2', "", row.target)};
        if (row.folder_in_new) {
            entries.push_back(tar_entry("./opt/vrd/gui-2/app", '0', "gui"));
        }
        board.root().write("/tmp/fotaStage/rootfs.tar.gz", tar_gz_of(entries));
        ASSERT_EQ(fwupdate_Install_Rootfs("/tmp/fotaStage/rootfs.tar.gz"), 0);
        EXPECT_EQ(slot_file(2, "/etc/version"), "2.0\n");
        const Lines run = commands();
        const bool copied = std::find(run.begin(), run.end(),
                                      "/bin/cp -a /opt/vrd/Velloscreen/movies /tmp/rootfs.XXXXXX/opt/vrd/gui-2/") !=
                            run.end();
        if (row.movies_at != nullptr) {
            EXPECT_TRUE(copied) << ::testing::PrintToString(run);
            EXPECT_EQ(slot_file(2, row.movies_at), "the running movie");
        } else {
            EXPECT_FALSE(copied);
            EXPECT_TRUE(log.contains(LOG_WARNING, "could not copy movies to new rootfs"));
            for (const std::string &line : run) {
                EXPECT_NE(line.rfind("/bin/cp", 0), 0u) << line;
            }
        }
        // Nothing outside the slot: the host folder is empty, the running system's folders hold
        // what they held.
        DIR *listing = opendir((host_folder + "/velloscreen").c_str());
        ASSERT_NE(listing, nullptr);
        int entries_there = 0;
        while (const dirent *entry = readdir(listing)) {
            entries_there += std::string(entry->d_name) == "." || std::string(entry->d_name) == ".." ? 0 : 1;
        }
        closedir(listing);
        EXPECT_EQ(entries_there, 0);
        EXPECT_FALSE(board.root().exists("/opt/vrd/elsewhere/movies"));
        EXPECT_FALSE(board.root().exists("/opt/vrd/gui-2"));
        EXPECT_EQ(board.get("/opt/vrd/Velloscreen/movies/intro.mp4"), "the running movie");
        EXPECT_EQ(mount_folders_left(), Lines{});
    }
    remove_tree(host_folder);
}

TEST_F(FirmwareMode, APartitionIsExposedAsMassStorageAndReleased)
{
    const std::string lun = lun_folder + "/file";
    // The boot partition.
    EXPECT_EQ(command(storage_request(1, 1, 0)), Lines{reply(5, 0x01)});
    EXPECT_EQ(commands(), Lines{"/bin/umount /mnt/boot"});
    EXPECT_EQ(board.first_line(lun), "/dev/mmcblk0p1");
    EXPECT_EQ(fwupdate_State(), FW_State_Data);
    EXPECT_TRUE(preoperational_requested());
    // The media partition: the log stops first.
    forget_commands();
    EXPECT_EQ(command(storage_request(1, 1, 1)), Lines{reply(5, 0x01)});
    EXPECT_TRUE(log.contains(LOG_NOTICE, "Mount mass storage, stopping log"));
    EXPECT_EQ(commands(), (Lines{"/etc/init.d/S01rsyslogd stop", "/bin/umount /mnt/media"}));
    EXPECT_EQ(board.first_line(lun), "/dev/mmcblk0p4");
    // The host's progress while the drive is exposed.
    EXPECT_EQ(command({6, 0, 1, 0, 0xE8, 0x03}), Lines{reply(6, 0x01)});
    fwupdate_State_Run();
    EXPECT_TRUE(log.contains(LOG_INFO, "Firmware download (target 0x01) progress: 50.0%"));

    // Another partition; an unmount that fails.
    forget_commands();
    EXPECT_EQ(command(storage_request(1, 1, 2)), Lines{reply(5, 0x20)});
    EXPECT_EQ(commands(), Lines{});
    board.root().script("/bin/umount", "exit 32");
    EXPECT_EQ(command(storage_request(1, 1, 0)), Lines{reply(5, 0x20)});

    // Released: the partitions are mounted again and the log goes on; the state stays.
    forget_commands();
    EXPECT_EQ(command(storage_request(1, 2, 1)), Lines{reply(5, 0x01)});
    fwupdate_Install_Join();
    EXPECT_EQ(board.first_line(lun), ""); // the function's file emptied
    EXPECT_EQ(commands(), (Lines{"/etc/init.d/S51mount_mmcparts.sh start", "/etc/init.d/S01rsyslogd start"}));
    EXPECT_EQ(fwupdate_State(), FW_State_Data);
    // An action the board does not know.
    EXPECT_EQ(command(storage_request(1, 7, 1)), Lines{reply(5, 0x20)});
}

TEST_F(FirmwareMode, AnArchiveLeftOnTheMediaDriveIsInstalledAtTheRelease)
{
    board.root().write("/dev/watchdog", "");
    hw_Watchdog_Open();
    board.root().write(FWUPDATE_LEFT_ARCHIVE, archive({{"etc/version", "4.0\n"}}));
    // Release and restart: installed with the hardware watchdog closed, removed, then the target
    // node is reset (this board: a reboot).
    EXPECT_EQ(command(storage_request(2, 0, 1)), Lines{reply(5, 0x01)});
    fwupdate_Install_Join();
    Lines expected = {"/etc/init.d/S51mount_mmcparts.sh start", "/etc/init.d/S01rsyslogd start"};
    Lines install = install_commands("/dev/mmcblk0p2", FWUPDATE_LEFT_ARCHIVE, "try_2");
    expected.insert(expected.end(), install.begin(), install.end());
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(slot_file(2, "/etc/version"), "4.0\n");
    EXPECT_FALSE(board.root().exists(FWUPDATE_LEFT_ARCHIVE));
    EXPECT_EQ(board.get("/dev/watchdog"), "V"); // closed with its magic character, then opened again
    std::vector<canfake_Op_t> ops = canfake_Ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().kind, CANFAKE_NMT);
    EXPECT_EQ(ops.back().node, 2);
    EXPECT_EQ(ops.back().state, 129);

    // A plain release installs a left archive too, and is removed even when it does not install.
    forget_commands();
    board.root().write(FWUPDATE_LEFT_ARCHIVE, "broken");
    EXPECT_EQ(command(storage_request(1, 2, 1)), Lines{reply(5, 0x01)});
    fwupdate_Install_Join();
    EXPECT_TRUE(log.contains(LOG_ERR, std::string("rootfs update ") + FWUPDATE_LEFT_ARCHIVE +
                                          " is not a whole archive: not gzip data"));
    EXPECT_EQ(commands(), (Lines{"/etc/init.d/S51mount_mmcparts.sh start", "/etc/init.d/S01rsyslogd start"}));
    EXPECT_FALSE(board.root().exists(FWUPDATE_LEFT_ARCHIVE));
    hw_Watchdog_Close();
}

} // namespace
