// The timer table: entries sorted by due time, run once a second by
// timer_thread. Callbacks run with the table's mutex held, so they never
// overlap and must be short.
#include "timers.h"

#include <unistd.h>

#include "globals.h"
#include "log.h"

namespace {

// Inserts after every entry due at or before `entry`.
void insert_sorted(TIMERS* timers, TIMERS_LIST* entry) {
    TIMERS_LIST* prev = nullptr;
    TIMERS_LIST* cur = timers->head;
    while (cur && cur->due <= entry->due) {
        prev = cur;
        cur = cur->next;
    }
    entry->prev = prev;
    entry->next = cur;
    if (cur) cur->prev = entry;
    if (prev)
        prev->next = entry;
    else
        timers->head = entry;
}

void unlink_head(TIMERS* timers) {
    TIMERS_LIST* first = timers->head;
    timers->head = first->next;
    if (timers->head) timers->head->prev = nullptr;
    first->next = first->prev = nullptr;
}

}  // namespace

TIMERS::~TIMERS() {
    while (head) {
        TIMERS_LIST* next = head->next;
        delete head;
        head = next;
    }
}

TIMERS* timers_init() { return new TIMERS(); }

int timers_add(TIMERS* timers, int interval, int repeat, void (*fn)(void*), void* data) {
    auto* entry = new TIMERS_LIST();
    entry->interval = interval;
    entry->repeat = repeat;
    entry->callback = fn;
    entry->data = data;
    pthread_mutex_lock(&timers->lock);
    entry->id = timers->next_id++;
    entry->due = time(nullptr) + interval;
    insert_sorted(timers, entry);
    pthread_mutex_unlock(&timers->lock);
    putlog(QLOG_DEBUG, "added timer %d", entry->id);
    return entry->id;
}

void timers_check(TIMERS* timers, time_t now) {
    pthread_mutex_lock(&timers->lock);
    while (timers->head && timers->head->due <= now) {
        TIMERS_LIST* entry = timers->head;
        entry->callback(entry->data);
        unlink_head(timers);
        if (!(entry->repeat & 1)) {
            delete entry;
            continue;
        }
        // An overrun timer runs again one second later, not in a burst.
        entry->due += entry->interval;
        if (entry->due <= now) entry->due = now + 1;
        insert_sorted(timers, entry);
    }
    pthread_mutex_unlock(&timers->lock);
}

void timers_check(TIMERS* timers) { timers_check(timers, time(nullptr)); }

void* timer_thread(void*) {
    for (;;) {
        sleep(1);
        timers_check(global->timers);
    }
    return nullptr;
}
