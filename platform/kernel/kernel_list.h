// Intrusive doubly linked lists of the kernel core: ready, delayed and waiter lists.
// Internal to platform/kernel. Callers hold the kernel's critical section.
#pragma once

#include <kernel/kernel.h>

namespace kcore {

inline void list_remove(KListItem* item) {
    KList* list = item->list;
    if (list == nullptr) return;
    if (item->prev) item->prev->next = item->next; else list->head = item->next;
    if (item->next) item->next->prev = item->prev; else list->tail = item->prev;
    item->next = item->prev = nullptr;
    item->list = nullptr;
    list->count--;
}

inline void list_append(KList* list, KListItem* item) {
    list_remove(item);
    item->list = list;
    item->next = nullptr;
    item->prev = list->tail;
    if (list->tail) list->tail->next = item; else list->head = item;
    list->tail = item;
    list->count++;
}

inline void list_insert_before(KList* list, KListItem* before, KListItem* item) {
    if (before == nullptr) {
        list_append(list, item);
        return;
    }
    list_remove(item);
    item->list = list;
    item->next = before;
    item->prev = before->prev;
    if (before->prev) before->prev->next = item; else list->head = item;
    before->prev = item;
    list->count++;
}

// Ascending key; equal keys keep insertion order.
inline void list_insert_sorted(KList* list, KListItem* item, uint64_t key) {
    item->key = key;
    KListItem* it = list->head;
    while (it && it->key <= key) it = it->next;
    list_insert_before(list, it, item);
}

inline KTaskStatic* owner_task(KListItem* item) { return static_cast<KTaskStatic*>(item->owner); }

}  // namespace kcore
