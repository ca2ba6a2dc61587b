// Comparison of JSON documents: Payload_Diff reduces a report payload to what changed against a
// cache of earlier payloads and keeps that cache (merged as a JSON merge patch, bounded to 100000
// bytes); Json_Equality tests two texts for JSON equality; Diff_Payload_Interactor holds a diff
// with the last payload; Setting_Change_Interactor tells whether a settings document changed since
// it was last seen.
//
// No upload path uses them: main builds one Diff_Payload_Interactor at start-up and nothing more.
// Texts that are not JSON give the operation's failure value (Json_Equality: not equal) instead of
// an exception. No locks; the caller's thread. Collaborators are not owned.
#pragma once

#include "interfaces.h"

#include <string>

class Payload_Diff : public Diff_Iface {
public:
    // out: the members of payload that differ from the cache, the identity members always; "null"
    // when nothing differs. 0, or -1 when either text is not JSON.
    int diff(std::string payload, std::string cache, std::string &out) override;
    // out: the cache with the update merged in; "{}" when a text or the result is too large.
    int update_cache(std::string &update, std::string &cache, std::string &out) override;

    static constexpr size_t size_limit = 100000;
};

class Json_Equality : public Equal_Iface {
public:
    // 1 when both texts are JSON and equal as documents, 0 otherwise.
    int equal(std::string a, std::string b) override;
};

class Diff_Payload_Interactor {
public:
    explicit Diff_Payload_Interactor(Diff_Iface *diff);
    void set_last_payload(const std::string &text) { last_payload = text; }
    std::string last() const { return last_payload; }

private:
    std::string last_payload;
    [[maybe_unused]] Diff_Iface *diff;
};

class Setting_Change_Interactor {
public:
    Setting_Change_Interactor(Equal_Iface *equal, Settings_Reader_Iface *reader);
    void set_last(const std::string &text) { last = text; }
    // 1 changed since last seen (then remembered), 0 unchanged, -1 the settings did not read.
    int changed();

private:
    Equal_Iface *equal;
    Settings_Reader_Iface *reader;
    std::string last;
};
