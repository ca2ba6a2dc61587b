// Parameter store: the machine's typed, validated, persisted parameters.
//
// Two JSON trees: the definition tree (parameter_definitions.h, never changed after start-up) and
// the values tree `parameter_Values`, one option object per option and one item per definition,
// both in definition order. Every item carries its print width (booleans 5, integers the width of
// their limits, texts 0), so that the parameter file "/mnt/data/parameters.json" gives every value
// a fixed printed length. parameter_Init builds the defaults and merges the file over them,
// checking each member against its definition. Every attempted change is saved whole and
// atomically (jsondoc_Save) and announced to the telemetry agent (telemetry_Notify, code 1).
//
// Threads: parameter_Init runs once on the main thread before any other thread. Afterwards every
// thread that reads or writes parameters comes through the accessors (parameter_accessors.h), the
// access by id (parameter_id.h) or, for the web service, the copies and parameter_Set_By_Name.
// Lock: `parameter_Mutex`, plain and not recursive, guards the values tree; it is held across a
// write and across a flat copy of the tree's items (a save's, or GET /parameters' when the values
// changed), never across a print of the whole tree, the file or the notification, so a reader
// never waits for a disk or a print. Nothing that runs under it takes it again or takes any other
// lock than the save lock below. The read and write primitives below never lock: their callers
// hold the mutex.
//
// Saves: each change gets a generation number under parameter_Mutex, so generations follow the
// changes. The file is written by one thread at a time: it copies the tree under the lock (every
// change up to the newest generation is in the copy), then prints, writes and syncs the copy with
// no lock held, so the tree is printed once per write of the file, not once per change, and the
// file never goes back to an older state. A setter returns once its change, or a newer one, is in
// the file and the agent was told; changes made meanwhile by other threads share that one write.
// The web service's write leaves that wait to its caller (parameter_Set_By_Name_Unsaved, then
// parameter_Await_Save on a thread of the service's own).
// The deferred setters return at once and the store's saver thread (started by parameter_Init,
// all signals blocked) writes the file for them. The save lock, taken after parameter_Mutex, only
// hands generations over and is never held across a write.
//
// A write that fails (the data partition full) is never taken for done. A person's change (the web
// service's write, the USB link's and the service console's, marked by parameter_Person_Changes)
// whose write failed is undone and answered as not saved, so that after any restart the board
// holds what it told its caller; the undo holds the writer's place, so no write stores the change
// behind its back. The machine's own changes are kept, and the saver thread writes the file again
// after about a second, doubling up to a minute, until it is stored (a new change writes at once).
// Failures are logged as filesave_Log tells them: "parameters not saved: <cause>" once, then at
// most once a minute, and once when a write works again.
//
// Persists: "/mnt/data/parameters.json" (and its ".tmp" companion), written only by the saves
// above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "json.h"
#include "parameter_definitions.h"

enum parameter_Result_t : int32_t {
    PARAMETER_OK = 0,       // written, or already equal
    PARAMETER_REJECTED = 1, // the definition refuses the value; nothing changed
    PARAMETER_NOT_SAVED = 2, // a person's change whose write failed: undone (parameter_Save_Error says why)
};

// While an instance lives, the calling thread's changes through the row setters are a person's
// (above): undone when their save fails. Instances nest.
class parameter_Person_Changes {
public:
    parameter_Person_Changes();
    ~parameter_Person_Changes();
    parameter_Person_Changes(const parameter_Person_Changes &) = delete;
    parameter_Person_Changes &operator=(const parameter_Person_Changes &) = delete;

    // The changes of this thread answered PARAMETER_NOT_SAVED since the instance was made.
    unsigned not_saved() const;

private:
    bool previous_;
    unsigned not_saved_at_;
};

// The cause (an error number) of the newest failed write of the parameter file; 0 when none failed.
int parameter_Save_Error(void);
// True while a change is not in the file yet (waiting for its write, or its write failed).
bool parameter_Unsaved(void);
// The saver's waits before writing again after a failure: the first, doubled up to the most (by
// default 1000 and 60000 ms). Tests shorten them.
void parameter_Retry_Delays_Set(uint32_t first_ms, uint32_t most_ms);

// The values tree; nullptr before parameter_Init.
extern json_Item_t *parameter_Values;
// The store's one lock.
extern pthread_mutex_t parameter_Mutex;

// Builds the definitions, the default values and merges the parameter file. Returns 0, or the
// error number of the mutex initialisation ("Could not init mutex" is logged then).
int parameter_Init(void);
// Writes what is still to be saved, stops the saver thread and releases both trees and the
// mutex: the store's teardown (tests; the program never ends it).
void parameter_Deinit(void);
// Merges the parameter file into the values tree (part of parameter_Init).
void parameter_Load(void);
// Writes the whole values tree to the parameter file and notifies the agent; returns once that (or
// a newer) snapshot is in the file. Takes the lock: the caller must not hold it.
void parameter_Save(void);
// Returns once every change made so far, the deferred ones included, is in the file.
void parameter_Flush(void);
// Test seam: called on the thread that writes the file, after it copied the tree and before it
// prints and writes it, with no lock held (a test holds a save there). nullptr: none.
void parameter_Save_Hook_Set(void (*hook)(void));

// Deep copies for the web service, made under the lock; the caller deletes them. In the values
// copy an option whose Installed is not true holds only its Installed. A stored true has no print
// width in a copy of values (the blank after it belongs to the file; numbers keep their widths):
// replies carry true, not "true ". nullptr without memory.
json_Item_t *parameter_Get_Values_Copy(void);
json_Item_t *parameter_Get_Definitions_Copy(void);
// One value for the web service, found ignoring letter case and copied under the lock (the
// caller deletes it): 0 with *copy set, 1 when the option or key is unknown or the option is not
// installed (its Installed excepted), -1 without memory.
int parameter_Get_Value_Copy(const char *option, const char *key, json_Item_t **copy);
// The values document as GET /parameters serves it (what parameter_Get_Values_Copy holds, printed
// compact), printed once, outside the lock, and kept until a value changes. False without memory.
bool parameter_Values_Text(std::string *text);

// The checked write of the web service's update route: option and key in their defined spelling,
// the request's value item, and a caller buffer for the rejection text. Takes the lock. A value
// of the wrong kind is refused before anything is written or saved: "'<key>' expected string",
// "'<key>' expected integer", "'<key>' expected boolean" (parameter_Value_Integer and
// parameter_Value_Boolean say what each kind takes), a text that is not UTF-8 or holds a NUL
// "'<key>' expected UTF-8 text without NUL", a text over the parameter's limit "'<key>'
// parameter with 'sarnithId' cannot exceed 53 characters" or "'<key>' cannot exceed 1024
// characters". A change that could not be stored is undone: PARAMETER_NOT_SAVED, the message
// "parameters not saved: <cause>".
parameter_Result_t parameter_Set_By_Name(const char *option, const char *key,
                                         const json_Item_t *value, char *message, size_t size);
// The same write without the wait for the file: it returns once the change is in the values tree
// (every reader sees it) and puts into *save the save that makes it durable, for
// parameter_Await_Save (0 when nothing was written). The web service answers a write once that
// save is done, without holding the thread that serves its other requests.
parameter_Result_t parameter_Set_By_Name_Unsaved(const char *option, const char *key,
                                                 const json_Item_t *value, char *message, size_t size,
                                                 uint64_t *save);
// Returns once the save (a number from parameter_Set_By_Name_Unsaved; 0 returns at once), or a
// newer one, is finished and the agent was told: the calling thread writes the file itself when
// no other thread is writing it. The caller holds no lock. 0 when the change is in the file; else
// the cause of the failed write (ENOSPC ...), the change then undone (Saves above). Each save
// number is awaited once.
int parameter_Await_Save(uint64_t save);

// What a request value means for a parameter of each kind; false when it means none. A boolean:
// JSON true or false, the numbers 0 and 1, the texts "true" and "false" in any letter case, "1"
// and "0". An integer: a JSON number that is a 32-bit integer, or a text that is wholly such a
// number in JSON's form ("12", "-3", "1e3", "2.0"); a fraction or anything else is none.
bool parameter_Value_Boolean(const json_Item_t *value, bool *flag);
bool parameter_Value_Integer(const json_Item_t *value, int32_t *number);

// The longest text, in bytes, that a text row takes on every path (53 with an id, else 1024);
// the store refuses a text that is not UTF-8 or holds a NUL the same way.
size_t parameter_Row_Text_Max(parameter_Row_Id_t row);

// Read primitives (caller holds the lock; option and key found ignoring letter case).
// The item's own text (valid until the parameter's next write), or nullptr when it is no text.
void parameter_Read_String(const char **out, const char *option, const char *key,
                           const json_Item_t *values);
// The item's integer field (0 when the item is missing).
void parameter_Read_Integer(int32_t *out, const char *option, const char *key,
                            const json_Item_t *values);
// 1 when the item is JSON true, else 0.
void parameter_Read_Boolean(uint8_t *out, const char *option, const char *key,
                            const json_Item_t *values);

// Write primitives (caller holds the lock). Each validates against the definition, replaces the
// item (same position, the key spelling given, the old print width for integers) and returns
// PARAMETER_OK, or puts the rejection text into the message buffer (cut to fit; nothing with no
// buffer or size 0), prints it as a console line and returns PARAMETER_REJECTED. None saves.
parameter_Result_t parameter_Write_String(const char *text, const char *option, const char *key,
                                          json_Item_t *values, const json_Item_t *definitions,
                                          char *message, size_t size);
parameter_Result_t parameter_Write_Integer(int32_t value, const char *option, const char *key,
                                           json_Item_t *values, const json_Item_t *definitions,
                                           char *message, size_t size);
parameter_Result_t parameter_Write_Boolean(uint8_t value, const char *option, const char *key,
                                           json_Item_t *values);
// The text must be an entry of the definition's "enum" ("array") list, in exact letter case.
parameter_Result_t parameter_Write_Enum(const char *text, const char *option, const char *key,
                                        json_Item_t *values, const json_Item_t *definitions,
                                        char *message, size_t size);
parameter_Result_t parameter_Write_Array(const char *text, const char *option, const char *key,
                                         json_Item_t *values, const json_Item_t *definitions,
                                         char *message, size_t size);

// Length of the "%d" text of a value (1 to 11).
int parameter_Decimal_Length(int32_t value);

// Row access: what every generated accessor and the access by id do, by definition row. Each
// call takes parameter_Mutex. Within parameter_Person_Changes a setter whose change could not be
// stored returns PARAMETER_NOT_SAVED, the value undone. A getter reads the row's item through an index kept beside the
// values tree, so it costs one lock and no name lookup. A setter that gets the stored value
// changes nothing; any other value goes to the write primitive of its kind and then to a save of
// the file (see Saves above), also when the write is rejected.
bool parameter_Row_Get_Boolean(parameter_Row_Id_t row);
int32_t parameter_Row_Get_Integer(parameter_Row_Id_t row);
// A copy of the stored text ("" when the item holds no text).
std::string parameter_Row_Get_Text(parameter_Row_Id_t row);
// Enumerations: the position of the stored text; the profile: the number it spells; 0 when the
// stored text is in no entry of the list.
int32_t parameter_Row_Get_Number(parameter_Row_Id_t row);

parameter_Result_t parameter_Row_Set_Boolean(parameter_Row_Id_t row, bool value);
parameter_Result_t parameter_Row_Set_Integer(parameter_Row_Id_t row, int32_t value);
// Several integers at once, for values kept in memory and saved now and then: each row as
// parameter_Row_Set_Integer writes it, then one save of the file when any row was written (none
// when every value was already stored). PARAMETER_REJECTED when any row refused its value.
parameter_Result_t parameter_Rows_Set_Integer(const parameter_Row_Id_t *rows, const int32_t *values,
                                              size_t count);
// A null text, a text that is not UTF-8, and one over the row's limit are rejected without a
// write or a save (a console line says why).
parameter_Result_t parameter_Row_Set_Text(parameter_Row_Id_t row, const char *text);
// A number that names no entry of the list is rejected without a write.
parameter_Result_t parameter_Row_Set_Number(parameter_Row_Id_t row, int32_t number);
// As the two setters above, for a caller that holds a lock under which no file may be waited for
// (option detection inside the CAN stack's callback): every reader sees the value at once, the
// saver thread writes the file soon after, and the call does not wait for it.
parameter_Result_t parameter_Row_Set_Boolean_Deferred(parameter_Row_Id_t row, bool value);
parameter_Result_t parameter_Row_Set_Number_Deferred(parameter_Row_Id_t row, int32_t number);

// Conversions of enumerations and the profile (no lock). From text: the position of the first
// equal entry (the profile: the number the entry spells), 0 when none is equal. To text: the entry
// at the position (the profile: the entry that spells the number); any other number gives the
// first entry (the profile: its default, "61").
int32_t parameter_Row_From_String(parameter_Row_Id_t row, const char *text);
const char *parameter_Row_To_String(parameter_Row_Id_t row, int32_t number);
// The entry text that a number names, or nullptr when it names none.
const char *parameter_Row_Entry(parameter_Row_Id_t row, int32_t number);
