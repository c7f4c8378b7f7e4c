#pragma once
// Hands a player's own sound from the message thread to the audio thread, and
// frees each copy it made once no grain can read it any more.
//
// The message side builds the padded copy (OwnSoundSource) and posts it,
// tagged with whether it plays, in a one-slot mailbox; the audio side empties
// the mailbox before a block and reports after it the smallest serial it may
// still read (Engine::oldestOwnSoundInUse() and the copy it took last). A
// copy is freed, on the message side, when it is no longer the newest and
// either the audio side never took it (a later post found it still in the
// mailbox) or a report has passed its serial. Serials grow with every copy
// and the audio side takes copies in that order, so a report made before a
// copy was taken can never free it: it still names an older one.
//
// A processor that never plays frees every copy but the newest at once; one
// that stopped playing keeps, besides the newest, the copy it took last until
// it plays again or is destroyed.

#include "engine/Engine.h"
#include "engine/GrainPlayback.h"
#include "grain/OwnSound.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velour
{

class OwnSoundHandOver
{
public:
    OwnSoundHandOver() = default;
    // Frees every copy: the audio side must be done with them.
    ~OwnSoundHandOver() = default;

    // ---- Message side: any thread but the audio thread, one call at a time
    // (a lock of its own keeps them apart).

    // From the next block on, new grains read `sound` (null: none) while
    // `active`, else the built-in source `src` names. The same sound again
    // only changes whether it plays; a new one is copied here. Collects too.
    void offer(std::shared_ptr<const grain::OwnSound> sound, bool active);

    // Frees the copies no grain can read any more. True while older copies
    // still wait for the audio side (call again later).
    bool collect();

    // Copies alive: the newest and those still waiting.
    size_t copiesHeld() const;

    // ---- Audio side: one thread; never allocates, frees, locks or calls
    // the system.

    // Before a block: gives the engine the newest offer, if there is one.
    void receive(Engine& engine);
    // After a block: which copies the engine may still read.
    void report(const Engine& engine);

    OwnSoundHandOver(const OwnSoundHandOver&) = delete;
    OwnSoundHandOver& operator=(const OwnSoundHandOver&) = delete;

private:
    struct Held
    {
        std::unique_ptr<OwnSoundSource> copy;
        bool taken = false;  // a post of it left the mailbox to the audio side
    };

    // A mailbox entry is a copy's address with this bit set when it plays;
    // 0 is an empty mailbox. Copies are aligned far beyond one byte.
    static constexpr std::uintptr_t kPlays = 1;

    // Posts the newest copy; notes whether the audio side took the post before.
    void post(bool active);
    // collect() with the lock held.
    bool collectHeld();

    mutable std::mutex lock;
    std::vector<Held> copies;  // oldest first; the last is the newest
    uint64_t nextSerial = 1;
    const OwnSoundSource* lastPosted = nullptr;

    std::atomic<std::uintptr_t> mailbox { 0 };
    // The audio side's last report: 0 until it has made one.
    std::atomic<uint64_t> oldestInUse { 0 };

    // The audio side's own: the serial of the copy it took last, 0 before any.
    uint64_t takenSerial = 0;
};

}  // namespace velour
