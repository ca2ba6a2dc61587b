/*
 * Keeps a fixed set of usage histograms in memory, counts values into them, and stores each as a
 * JSON document with a separate record of its start and end times. A load lays out the bins from
 * the definition table and adds the counts found in the files; increments then work in memory
 * until a save or a reset writes everything back. One mutex guards histograms, records and the
 * loaded flag, and it stays held during file access, so an increment waits while a save runs.
 * Increments before a load are dropped, and unloading does not save.
 */
#include "histomgr.h"

#include "boardroot.h"
#include "jsondoc.h"
#include "log.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_histogram.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

// The position in this table is the histogram's index everywhere, so its order must match the Row
// enumeration. The name also forms the file names, so renaming an entry detaches it from its
// stored counts. The lower limit belongs to the range and the upper one does not: with 0 to 24,
// hour 23 is counted and 24 is rejected.
const histomgr_Definition_t histomgr_Definitions[HISTOMGR_COUNT] = {
    {-40, 125, 166, "temperature", "degrees C"},
    {1, 65536, 65535, "faults", nullptr},
    {-98000, 98000, 40, "accel_x_unfiltered_deadband", "mm/s^2"},
    {-98000, 98000, 40, "accel_y_unfiltered_deadband", "mm/s^2"},
    {-98000, 98000, 40, "accel_z_unfiltered_deadband", "mm/s^2"},
    {-98000, 98000, 40, "accel_x_lpf_30hz_deadband", "mm/s^2"},
    {-98000, 98000, 40, "accel_y_lpf_30hz_deadband", "mm/s^2"},
    {-98000, 98000, 40, "accel_z_lpf_30hz_deadband", "mm/s^2"},
    {0, 100, 100, "cell_signal_strength", nullptr},
    {0, 24, 24, "cell_signal_good", "hours_after_midnight_localtime"},
    {0, 2, 2, "cloud_endpoint_connected", "is_connected"},
    {0, 24, 24, "cloud_endpoint_good", "hours_after_midnight_localtime"},
    {0, 6, 6, "cell_registration_status",
     "0,notsearching;1,registered;2,searching;3,denied;4,unknown;5,roaming"},
    {0, 24, 24, "cell_registered", "hours_after_midnight_localtime"},
    {-8500, 8500, 68, "disturbance_x_deadband", "mg"},
    {-8500, 8500, 68, "disturbance_y_deadband", "mg"},
    {-8500, 8500, 68, "disturbance_z_deadband", "mg"},
};

namespace {

// Indexes the definitions, histograms and runtime records alike; a new entry needs the same
// position here and in the definition table.
enum Row : int {
    ROW_TEMPERATURE = 0,
    ROW_FAULTS,
    ROW_ACCEL_X,
    ROW_ACCEL_Y,
    ROW_ACCEL_Z,
    ROW_ACCEL_X_LPF_30,
    ROW_ACCEL_Y_LPF_30,
    ROW_ACCEL_Z_LPF_30,
    ROW_CELL_SIGNAL,
    ROW_CELL_SIGNAL_TIME,
    ROW_CLOUD_CONNECTED,
    ROW_CLOUD_CONNECTED_TIME,
    ROW_CELL_REGISTRATION,
    ROW_CELL_REGISTRATION_TIME,
    ROW_DISTURBANCE_X,
    ROW_DISTURBANCE_Y,
    ROW_DISTURBANCE_Z,
};

std::mutex histo_mutex; // the histograms and the runtime records
// An entry is null while its row is not loaded or when its allocation failed; users of the array
// have to test for that.
gsl_histogram *histograms[HISTOMGR_COUNT] = {};
// What histomgr_Unload freed, kept for the next load of the row: a load after an unload (the
// tests, the replay tool, the fuzz program at every input) takes the laid-out histogram again
// instead of allocating and laying out up to 65,535 bins anew.
gsl_histogram *unloaded[HISTOMGR_COUNT] = {};
histomgr_Runtime_t runtimes[HISTOMGR_COUNT] = {};
// Guarded by the mutex. It stops a second load, and it keeps save and reset from overwriting the
// files with empty data before a load.
bool loaded = false;
std::atomic<histomgr_Hour_Meter_t> hour_meter{nullptr};

constexpr size_t PATH_SIZE = 256;

int32_t hour_meter_seconds()
{
    // The pointer is taken once, so the test and the call use the same reader even if another
    // thread replaces it in between. Without a reader the hour meter counts as 0.
    histomgr_Hour_Meter_t reader = hour_meter.load();
    return reader != nullptr ? reader() : 0;
}

int32_t wall_seconds()
{
    return static_cast<int32_t>(time(nullptr));
}

void histogram_path(const histomgr_Definition_t &def, char *path)
{
    std::snprintf(path, PATH_SIZE, "%s/%s.json", HISTOMGR_DIRECTORY, def.name);
}

void runtime_path(const histomgr_Definition_t &def, char *path)
{
    std::snprintf(path, PATH_SIZE, "%s/%s.json", HISTOMGR_RUNTIME_DIRECTORY, def.name);
}

// Nearest integer, halves away from zero.
int32_t rounded(double value)
{
    return static_cast<int32_t>(std::lround(value));
}

// A bin's count as its file holds it, a whole 32-bit number: a bin can hold more (two stored
// elements of one bin, each near the top, are added when loaded), and then stays at the top.
int32_t saved_count(double count)
{
    // The limits are tested before the cast because converting a double that does not fit into 32
    // bits is undefined. Two stored counts of 2,000,000,000 add up to 4,000,000,000 and are saved
    // as 2,147,483,647.
    if (count >= static_cast<double>(INT32_MAX)) {
        return INT32_MAX;
    }
    if (count <= static_cast<double>(INT32_MIN)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(count);
}

// The bins whose counts are not zero: {"min", "max", "count"} with the edges rounded.
json_Item_t *histomgr_Data_To_Json(const gsl_histogram *histogram)
{
    json_Item_t *data = json_Create_Array();
    if (data == nullptr) {
        return nullptr;
    }
    size_t bins = gsl_histogram_bins(histogram);
    for (size_t i = 0; i < bins; ++i) {
        double count = gsl_histogram_get(histogram, i);
        // Leaving out empty bins keeps the documents small, above all for the 65,535 fault bins. A
        // reader has to treat a missing bin as zero.
        if (count == 0) {
            continue;
        }
        double lower = 0;
        double upper = 0;
        gsl_histogram_get_range(histogram, i, &lower, &upper);
        json_Item_t *element = json_Create_Object();
        json_Add_Number_To_Object(element, "min", rounded(lower));
        json_Add_Number_To_Object(element, "max", rounded(upper));
        json_Add_Number_To_Object(element, "count", saved_count(count));
        json_Add_Item_To_Array(data, element);
    }
    return data;
}

bool bin_matches(const gsl_histogram *histogram, size_t bin, int32_t min, int32_t max)
{
    double lower = 0;
    double upper = 0;
    return gsl_histogram_get_range(histogram, bin, &lower, &upper) == GSL_SUCCESS && rounded(lower) == min &&
           rounded(upper) == max;
}

// Adds a stored element's count to the bin it came from. The stored edges are rounded, so the
// midpoint can fall into the next bin where bins are narrower than one unit; the bin beside it
// whose rounded edges are exactly the stored ones is the one the count was saved from.
void accumulate_element(gsl_histogram *histogram, int32_t min, int32_t max, int32_t count)
{
    float midpoint = (static_cast<float>(min) + static_cast<float>(max)) / 2.0f;
    size_t bin = 0;
    if (gsl_histogram_find(histogram, static_cast<double>(midpoint), &bin) != GSL_SUCCESS) {
        return; // outside the table's range: dropped
    }
    size_t bins = gsl_histogram_bins(histogram);
    // Temperature has 166 bins over 165 degrees, each about 0.994 wide. Bin 82 runs from 41.506 to
    // 42.5 and is stored as 42 to 43; the midpoint 42.5 is the lower edge of bin 83, whose rounded
    // edges are 43 and 43. That mismatch leads to bin 82, which matches. If no neighbour matches
    // either, the count stays in the bin of the midpoint.
    if (!bin_matches(histogram, bin, min, max)) {
        // The index is unsigned, so bin 0 has to be excluded before subtracting; the next test
        // likewise keeps the index below the number of bins.
        if (bin > 0 && bin_matches(histogram, bin - 1, min, max)) {
            bin -= 1;
        } else if (bin + 1 < bins && bin_matches(histogram, bin + 1, min, max)) {
            bin += 1;
        }
    }
    double lower = 0;
    double upper = 0;
    // GSL adds by value and not by bin number. The lower edge belongs to its own bin, so passing
    // it hits exactly the bin chosen above, whereas the midpoint could land in the next one.
    gsl_histogram_get_range(histogram, bin, &lower, &upper);
    gsl_histogram_accumulate(histogram, lower, count);
}

void histomgr_Data_From_Json(gsl_histogram *histogram, const json_Item_t *data)
{
    // An element lacking one of its three keys ends the reading. Elements before it stay counted
    // and those after it are lost.
    for (const json_Item_t *element = data->child; element != nullptr; element = element->next) {
        const json_Item_t *min = json_Get_Object_Item(element, "min");
        if (min == nullptr) {
            log_Syslog(LOG_ERR, "bad histogram data, expected 'min'");
            return;
        }
        const json_Item_t *max = json_Get_Object_Item(element, "max");
        if (max == nullptr) {
            log_Syslog(LOG_ERR, "bad histogram data, expected 'max'");
            return;
        }
        const json_Item_t *count = json_Get_Object_Item(element, "count");
        if (count == nullptr) {
            log_Syslog(LOG_ERR, "bad histogram data, expected 'count'");
            return;
        }
        accumulate_element(histogram, min->int_value, max->int_value, count->int_value);
    }
}

// Counts of the histogram's file added to a histogram laid out by its definition.
void fill_from_file(gsl_histogram *histogram, const histomgr_Definition_t &def)
{
    char path[PATH_SIZE];
    histogram_path(def, path);
    // A missing or unreadable file is logged and leaves the histogram empty but usable, which is
    // also the course of a first start.
    json_Item_t *doc = jsondoc_Load(path);
    if (doc == nullptr) {
        log_Syslog(LOG_ERR, "could not load histogram from file '%s'", path);
        return;
    }
    // Only the counts are taken from the document. Its stored limits and number of bins are
    // ignored, so the definition table alone decides the layout.
    const json_Item_t *data = json_Get_Object_Item(doc, "data");
    if (data != nullptr) {
        histomgr_Data_From_Json(histogram, data);
    }
    json_Delete(doc);
}

gsl_histogram *histomgr_Load_Histogram(const histomgr_Definition_t &def)
{
    gsl_histogram *histogram = gsl_histogram_alloc(def.bins);
    if (histogram == nullptr) {
        return nullptr;
    }
    // This also sets all bins to zero, which the adding of the file's counts depends on.
    gsl_histogram_set_ranges_uniform(histogram, static_cast<double>(def.min), static_cast<double>(def.max));
    fill_from_file(histogram, def);
    return histogram;
}

void histomgr_Load_Runtime(const histomgr_Definition_t &def, histomgr_Runtime_t *record)
{
    char path[PATH_SIZE];
    runtime_path(def, path);
    json_Item_t *doc = jsondoc_Load(path);
    if (doc == nullptr) {
        log_Syslog(LOG_ERR, "could not load runtime data from file '%s'", path);
        return;
    }
    const struct {
        const char *key;
        int32_t *field;
    } fields[] = {{"start-time", &record->start_time},
                  {"end-time", &record->end_time},
                  {"start-hour-meter", &record->start_hour_meter},
                  {"end-hour-meter", &record->end_hour_meter}};
    // A key that is absent leaves its field untouched, so the record has to be zeroed before the
    // load; unloading does that.
    for (const auto &field : fields) {
        const json_Item_t *item = json_Get_Object_Item(doc, field.key);
        if (item != nullptr) {
            *field.field = item->int_value;
        }
    }
    json_Delete(doc);
}

// "min", "max", "bins", "name" of the definition.
json_Item_t *layout_object(const histomgr_Definition_t &def)
{
    json_Item_t *object = json_Create_Object();
    json_Add_Number_To_Object(object, "min", def.min);
    json_Add_Number_To_Object(object, "max", def.max);
    json_Add_Number_To_Object(object, "bins", static_cast<int32_t>(def.bins));
    json_Add_String_To_Object(object, "name", def.name);
    return object;
}

// Makes a folder of the files (one that is there already is no error). True when the folder is
// there; else the cause is logged, naming the folder: "histograms not saved: folder <path> not
// made: <cause>" (a file in its place: "Not a directory").
bool make_folder(const char *folder)
{
    const std::string path = boardroot_Path(folder);
    int error = 0;
    if (mkdir(path.c_str(), 0755) != 0) {
        error = errno;
        struct stat info {};
        // An existing path is accepted only if it is a folder. When the path is something else, or
        // cannot be examined, the error becomes ENOTDIR, so that the log does not just say that
        // the file exists.
        if (error == EEXIST) {
            error = stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
        }
    }
    if (error != 0) {
        char text[128];
        // The result is printed as a string, which relies on the GNU form of strerror_r. That form
        // may return a message of its own and leave the buffer unused, so the buffer must not be
        // printed instead.
        log_Syslog(LOG_ERR, "histograms not saved: folder %s not made: %s", folder,
                   strerror_r(error, text, sizeof text));
    }
    return error == 0;
}

// Writes the document into its folder (made before) and frees it.
void write_document(json_Item_t *object, const char *path, const char *who)
{
    log_Syslog(LOG_DEBUG, "%s: saving %s", who, path);
    jsondoc_Save(object, path);
    json_Delete(object);
}

void histo_save(const gsl_histogram *histogram, const histomgr_Definition_t &def)
{
    json_Item_t *object = layout_object(def);
    // The array becomes part of the object and is freed with it after the write.
    json_Add_Item_To_Object(object, "data", histomgr_Data_To_Json(histogram));
    char path[PATH_SIZE];
    histogram_path(def, path);
    write_document(object, path, "histo_save");
}

void runtimes_save(const histomgr_Definition_t &def, const histomgr_Runtime_t &record)
{
    json_Item_t *object = json_Create_Object();
    json_Add_Number_To_Object(object, "start-time", record.start_time);
    // The end values are those of the moment of saving; only the start values come from the
    // record.
    json_Add_Number_To_Object(object, "end-time", wall_seconds());
    json_Add_Number_To_Object(object, "start-hour-meter", record.start_hour_meter);
    json_Add_Number_To_Object(object, "end-hour-meter", hour_meter_seconds());
    json_Add_String_To_Object(object, "name", def.name);
    char path[PATH_SIZE];
    runtime_path(def, path);
    write_document(object, path, "runtimes_save");
}

// Histogram mutex held. The files of a folder that could not be made are not tried: their
// failures would name the file, not the folder.
void save_all()
{
    const bool histogram_folder = make_folder(HISTOMGR_DIRECTORY);
    // The order matters because mkdir creates a single level, and the second folder is tried only
    // once the first is there.
    const bool runtime_folder = histogram_folder && make_folder(HISTOMGR_RUNTIME_DIRECTORY);
    for (int row = 0; row < HISTOMGR_COUNT; ++row) {
        if (histogram_folder && histograms[row] != nullptr) {
            histo_save(histograms[row], histomgr_Definitions[row]);
        }
        // Does not depend on the histogram, so the record is written even for a row whose
        // histogram is null.
        if (runtime_folder) {
            runtimes_save(histomgr_Definitions[row], runtimes[row]);
        }
    }
}

// Histogram mutex held.
void load_row(int row)
{
    if (unloaded[row] != nullptr) {
        histograms[row] = unloaded[row];
        unloaded[row] = nullptr;
        // The kept histogram still holds the counts from before the unload, and the file's counts
        // are added to what is there. Without the reset they would be counted twice. The bin edges
        // survive it.
        gsl_histogram_reset(histograms[row]);
        fill_from_file(histograms[row], histomgr_Definitions[row]);
    } else {
        histograms[row] = histomgr_Load_Histogram(histomgr_Definitions[row]);
    }
    histomgr_Load_Runtime(histomgr_Definitions[row], &runtimes[row]);
}

void increment(int row, int32_t value, const char *who)
{
    std::lock_guard<std::mutex> lock(histo_mutex);
    if (histograms[row] == nullptr) {
        return;
    }
    // A value outside the range changes no bin and is only logged. For temperature that is
    // anything below -40 or from 125 upwards.
    if (gsl_histogram_increment(histograms[row], static_cast<double>(value)) != GSL_SUCCESS) {
        log_Syslog(LOG_DEBUG, "%s: domain error", who);
    } else {
        log_Syslog(LOG_DEBUG, "%s: binned %d", who, value);
    }
}

} // namespace

void histomgr_Hour_Meter_Set(histomgr_Hour_Meter_t reader)
{
    hour_meter.store(reader);
}

void histomgr_Load()
{
    // Values outside a histogram's range are reported through results, not through GSL's
    // default handler, which would abort the process.
    gsl_set_error_handler_off();
    std::lock_guard<std::mutex> lock(histo_mutex);
    // Loading again would replace the histogram pointers without freeing them and would discard
    // counts not yet saved.
    if (loaded) {
        return;
    }
    for (int row = 0; row < HISTOMGR_COUNT; ++row) {
        load_row(row);
    }
    loaded = true;
}

void histomgr_Load_Row(int row)
{
    gsl_set_error_handler_off();
    std::lock_guard<std::mutex> lock(histo_mutex);
    if (loaded || row < 0 || row >= HISTOMGR_COUNT) {
        return;
    }
    load_row(row);
    // One row is enough to count as loaded, so a later full load does nothing until an unload. The
    // other rows stay null, and increments and the export skip them.
    loaded = true;
}

void histomgr_Save()
{
    std::lock_guard<std::mutex> lock(histo_mutex);
    if (loaded) {
        save_all();
    }
}

// Empties the bins, restarts the times and saves at once, so that the old counts do not return
// with the next load. The answer is "OK" even when nothing was loaded; the caller owns the
// returned item.
json_Item_t *histomgr_Reset()
{
    std::lock_guard<std::mutex> lock(histo_mutex);
    if (loaded) {
        for (int row = 0; row < HISTOMGR_COUNT; ++row) {
            if (histograms[row] != nullptr) {
                gsl_histogram_reset(histograms[row]);
            }
            runtimes[row].start_time = wall_seconds();
            runtimes[row].start_hour_meter = hour_meter_seconds();
        }
        save_all();
    }
    return json_Create_String("OK");
}

// Builds an array that the caller has to free. Before a load it is empty, and a histogram without
// counts is left out entirely instead of appearing with an empty list.
json_Item_t *histomgr_Export()
{
    json_Item_t *result = json_Create_Array();
    std::lock_guard<std::mutex> lock(histo_mutex);
    if (!loaded || result == nullptr) {
        return result;
    }
    int32_t now = wall_seconds();
    for (int row = 0; row < HISTOMGR_COUNT; ++row) {
        if (histograms[row] == nullptr) {
            continue;
        }
        json_Item_t *data = histomgr_Data_To_Json(histograms[row]);
        if (json_Get_Array_Size(data) == 0) {
            // The list has not been attached to an object yet, so it has to be freed here.
            json_Delete(data);
            continue;
        }
        const histomgr_Definition_t &def = histomgr_Definitions[row];
        json_Item_t *object = layout_object(def);
        if (def.unit != nullptr) {
            json_Add_String_To_Object(object, "unit", def.unit);
        }
        json_Add_Item_To_Object(object, "data", data);
        json_Item_t *times = json_Add_Object_To_Object(object, "time");
        json_Add_Number_To_Object(times, "start-time", runtimes[row].start_time);
        json_Add_Number_To_Object(times, "end-time", now);
        json_Add_Number_To_Object(times, "start-hour-meter", runtimes[row].start_hour_meter);
        json_Add_Number_To_Object(times, "end-hour-meter", hour_meter_seconds());
        json_Add_Item_To_Array(result, object);
    }
    return result;
}

void histomgr_Unload()
{
    std::lock_guard<std::mutex> lock(histo_mutex);
    for (int row = 0; row < HISTOMGR_COUNT; ++row) {
        // A row that was not loaded keeps whatever an earlier unload set aside for it.
        if (histograms[row] != nullptr) {
            gsl_histogram_free(unloaded[row]);
            unloaded[row] = histograms[row];
        }
        histograms[row] = nullptr;
        // The next load only overwrites the keys it finds, so old times would otherwise survive
        // into it.
        runtimes[row] = histomgr_Runtime_t{};
    }
    loaded = false;
}

// The suffix forms both the public function's name and the name in its log lines, while the row
// alone selects the histogram. The two have to be paired correctly by hand, as the compiler cannot
// notice a mix-up.
#define HISTOMGR_INCREMENT(suffix, row)                                                            \
    void histomgr_Increment_##suffix(int32_t value) { increment(row, value, "histomgr_Increment_" #suffix); }

HISTOMGR_INCREMENT(Temperature, ROW_TEMPERATURE)
HISTOMGR_INCREMENT(Fault, ROW_FAULTS)
HISTOMGR_INCREMENT(AccelX, ROW_ACCEL_X)
HISTOMGR_INCREMENT(AccelY, ROW_ACCEL_Y)
HISTOMGR_INCREMENT(AccelZ, ROW_ACCEL_Z)
HISTOMGR_INCREMENT(AccelX_LPF_30, ROW_ACCEL_X_LPF_30)
HISTOMGR_INCREMENT(AccelY_LPF_30, ROW_ACCEL_Y_LPF_30)
HISTOMGR_INCREMENT(AccelZ_LPF_30, ROW_ACCEL_Z_LPF_30)
HISTOMGR_INCREMENT(CellSignal, ROW_CELL_SIGNAL)
HISTOMGR_INCREMENT(CellSignalTime, ROW_CELL_SIGNAL_TIME)
HISTOMGR_INCREMENT(CloudConnected, ROW_CLOUD_CONNECTED)
HISTOMGR_INCREMENT(CloudConnectedTime, ROW_CLOUD_CONNECTED_TIME)
HISTOMGR_INCREMENT(CellRegistration, ROW_CELL_REGISTRATION)
HISTOMGR_INCREMENT(CellRegistrationTime, ROW_CELL_REGISTRATION_TIME)
HISTOMGR_INCREMENT(DisturbanceX, ROW_DISTURBANCE_X)
HISTOMGR_INCREMENT(DisturbanceY, ROW_DISTURBANCE_Y)
HISTOMGR_INCREMENT(DisturbanceZ, ROW_DISTURBANCE_Z)
