// Simulated CANopen node: a slave that joins a bus through the driver library, for tests and for
// host runs where it stands in for a machine node (scrub controller, charger, water conditioning,
// battery watering, battery pack).
//
// A node is described by a small JSON file (cosim_Config_Parse):
//   {"node_id": 2, "heartbeat_ms": 1000,
//    "entries": [{"index": "0x3001", "subindex": 1, "type": "u8", "access": "ro", "value": 7},
//                {"index": "0x2000", "subindex": 1, "type": "string", "size": 112, "value": "x"}],
//    "tpdos": [{"cob_id": "0x182", "inhibit_100us": 0, "event_ms": 100,
//               "map": [{"index": "0x3001", "subindex": 1, "bits": 8}]}],
//    "rpdos": [{"cob_id": "0x201", "map": [...]}]}
// An entry of a number type may follow another one, as a part that moves to where it is told:
//   {"index": "0x3036", "subindex": 2, "type": "u8", "value": 3,
//    "follows": {"index": "0x3035", "subindex": 1, "delay_ms": 1500, "except": [0]}}
// When the followed entry is written (by SDO, PDO or the node itself) with a value the follower
// does not hold, the follower takes the followed entry's value as it is delay_ms later (a write in
// between does not restart the delay, the latest value is taken). Values listed in "except" (e.g.
// a stop command) leave the follower where it is. A follower may be followed in turn.
// A follower may take part of the value, as a status follows a packed command: "shift" (bits,
// default 0) and "mask" (default all bits) pick (value >> shift) & mask, and "map", a list of
// [from, to] pairs, then turns a picked value into another (values not listed stay):
//   {"index": "0x3041", "subindex": 2, "type": "u8", "value": 1,
//    "follows": {"index": "0x3040", "subindex": 1, "delay_ms": 0, "mask": 255, "map": [[1, 2], [2, 1]]}}
// "except" looks at the followed value as it is, before shift, mask and map.
// "start_operational": true makes a node that no master starts (one without a heartbeat that the
// master could see) go operational by itself right after its boot-up.
// A node may keep parameters by numeric id, read and written through a 112-byte exchange record:
//   "parameters": {"index": "0x2000",
//                  "values": [{"id": 1250, "type": "u16", "value": 40},
//                             {"id": 1100, "type": "string", "value": "R640"}]}
// gives the node <index>/1 (its answer, read-only) and <index>/2 (the request, write-only), both
// strings of 112 bytes, unless the file gives that index itself. The record is {status, operation
// (1 set, 0 get), id (16-bit), length (32-bit), 104 value bytes}, little-endian. A request written
// to <index>/2 is answered in <index>/1 at once: a get of a known id with status 0, the id, the
// value's length and bytes; a set of a known id stores the request's value bytes (its length, at
// most 104) and answers status 0 echoing them; an unknown id is answered with status 1 and the id.
// Numbers keep the size of their type; a text keeps the length it was given.
// "firmware": true makes a node that takes firmware images on 0x1F50 (subindexes 1 to 4, written
// and read by SDO, little-endian): the initialize record (9 bytes: image parameter word, file type
// text in 5 bytes) starts an image; each download to subindex 2 (up to 64 bytes) adds its bytes and
// continues a CRC-16/CCITT from 0xFFFF over them; the finalize record (5 bytes: the sender's 16-bit
// check value, three zeros) ends it and fills the confirm record of subindex 4 (18 bytes: file name
// "APP", file type, the check value received, the byte count, the CRC computed), and the node
// reports "firmware 4096 bytes, crc 0x1234". Downloads to 0x1F50 are not reported one by one.
// Numbers may be JSON numbers or texts ("0x3001", "12"). Types: bool, i8, i16, i32, u8, u16, u32,
// string (a visible string of "size" bytes, 1 to 128). Access: ro, wo, rw (default rw). An index
// with subindexes from 1 on gets its subindex 0 (read-only, the highest subindex) unless the file
// gives one. The dictionary also gets 0x1000, 0x1001, 0x1017 (the heartbeat period), 0x1018, the
// SDO server 0x1200 (0x600 + id, 0x580 + id) and the PDO records of the file, unless the file
// gives those indexes itself.
//
// Behaviour: on start the node sends its boot-up frame and waits pre-operational for the NMT
// master; it heartbeats with the given period, serves its dictionary by SDO (unknown entries get
// the standard abort), sends its transmit PDOs when their mapped values change (looked at on
// entering operational and after every write of an entry) and on their event timers, applies its
// receive PDOs, moves its followers, and on NMT
// reset node starts again from its start values (moves under way are dropped).
//
// Reports: every download another node makes to it ("write 0x3035/1 = 5"), every value a
// follower takes ("follow 0x3036/2 = 5") and every parameter request ("parameter set 1250 = 41",
// "parameter get 1250 = 40", "parameter get 7: unknown") is handed as a line to the report callback.
//
// Commands (cosim_Command), as a person or a test types them to the canopen_sim program:
//   set <index> <subindex> <value>   changes an entry as the node's own application would (its
//                                    PDOs go out as on any change); a string takes the rest of
//                                    the line
//   get <index> <subindex>           shows an entry
// Both answer "0x3036/2 = 5" (strings in double quotes), or "error: <reason>".
//
// cosim_Dict_Build is also used on its own by tests to give a master node a dictionary.
//
// Threads and locks: cosim_Start and cosim_Stop run without the stack mutex; cosim_Value_Set,
// cosim_Value_Get and cosim_Command take it. The node itself runs in the stack's timer and receive
// threads; the report callback runs there with the stack mutex held and must not block on it.
// Nothing is persisted.
#pragma once

#include "codict.h"
#include "codriver.h"
#include "conode.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct cosim_Entry_t {
    uint16_t index;
    uint8_t subindex;
    uint8_t type;   // CODICT_ data type
    uint8_t access; // CODICT_RO, CODICT_WO, CODICT_RW
    uint32_t size;
    std::vector<uint8_t> value; // start value, size bytes
};

struct cosim_Pdo_t {
    uint16_t cob_id;
    uint8_t transmission_type; // 255 for transmit PDOs unless given
    uint16_t inhibit_100us;
    uint16_t event_ms;
    std::vector<uint32_t> mapping; // (index << 16) | (subindex << 8) | bits
};

// One follower (see above): index/subindex takes the value of source_index/source_subindex.
struct cosim_Follow_t {
    uint16_t index;
    uint8_t subindex;
    uint16_t source_index;
    uint8_t source_subindex;
    uint32_t delay_ms;
    std::vector<int64_t> except;
    uint32_t shift = 0;
    uint64_t mask = ~uint64_t{0};
    std::vector<std::pair<int64_t, int64_t>> map; // from, to
};

// One parameter of the node's table: its id, the type that shows it, its value bytes.
struct cosim_Parameter_t {
    uint16_t id;
    uint8_t type; // CODICT_ number type or CODICT_VISIBLE_STRING
    std::vector<uint8_t> value;
};

struct cosim_Config_t {
    uint8_t node_id = 0;
    uint16_t heartbeat_ms = 0;
    bool start_operational = false;
    bool firmware = false; // takes firmware on 0x1F50
    std::vector<cosim_Entry_t> entries;
    std::vector<cosim_Follow_t> follows;
    std::vector<cosim_Pdo_t> tpdos;
    std::vector<cosim_Pdo_t> rpdos;
    uint16_t parameter_index = 0; // 0: no parameter table
    std::vector<cosim_Parameter_t> parameters;
};

// Reads a description; 0, or -1 with the reason in error.
int cosim_Config_Parse(const std::string &text, cosim_Config_t *config, char *error,
                       size_t error_size);
int cosim_Config_Load(const std::string &path, cosim_Config_t *config, char *error,
                      size_t error_size);

// An entry with a start value given as a number (numeric types) or as text (strings).
cosim_Entry_t cosim_Entry(uint16_t index, uint8_t subindex, uint8_t type, uint8_t access,
                          uint32_t value);
cosim_Entry_t cosim_String_Entry(uint16_t index, uint8_t subindex, uint8_t access, uint32_t size,
                                 const std::string &value);

// A dictionary with its storage, built from a description (see above).
struct cosim_Dict_t {
    codict_Dict_t dict;
    std::vector<codict_Index_t> entries;
    std::vector<std::vector<codict_Sub_t>> subs;
    std::vector<std::vector<uint8_t>> storage;
    std::vector<std::vector<uint8_t>> start_values;
};

// Builds the dictionary; null with the reason in error when two entries collide, a PDO maps an
// entry that does not exist, or a follower or the entry it follows is missing or not a number.
std::unique_ptr<cosim_Dict_t> cosim_Dict_Build(const cosim_Config_t &config, char *error,
                                               size_t error_size);

// Puts every value back to its start value (stack mutex held).
void cosim_Dict_Restore(cosim_Dict_t *dict);

struct cosim_Node_t;

// Creates a node from a description; null with the reason in error.
cosim_Node_t *cosim_Create(const cosim_Config_t &config, char *error, size_t error_size);

// The report callback (see above) with its argument; set before cosim_Start.
typedef void (*cosim_Report_t)(void *user, const std::string &line);
void cosim_Report_Set(cosim_Node_t *sim, cosim_Report_t report, void *user);

// Joins the bus (board bus name, e.g. "0") through the loaded driver library and starts the node
// (in the timer thread); returns once the node's boot-up frame has gone out, so that the node
// answers from then on. 0, or -1 when the bus cannot be opened.
int cosim_Start(cosim_Node_t *sim, const codriver_Library_t *library, const char *busname);

// Leaves the bus.
void cosim_Stop(cosim_Node_t *sim);

// Frees a stopped node.
void cosim_Destroy(cosim_Node_t *sim);

conode_Node_t *cosim_Node(cosim_Node_t *sim);

// Sets or reads a value as the node's own application would (no access check); 0 or -1.
int cosim_Value_Set(cosim_Node_t *sim, uint16_t index, uint8_t subindex, const void *value,
                    uint32_t size);
int cosim_Value_Get(cosim_Node_t *sim, uint16_t index, uint8_t subindex, void *value,
                    uint32_t *size);

// Runs one command line (see above): 0 with the entry's value in answer, or -1 with "error: ...".
int cosim_Command(cosim_Node_t *sim, const std::string &line, std::string *answer);
