// Message queues: rings of three-word messages with an event flag for blocking, up to 16 at once.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int MQUEUE_MAX = 16;

struct mqueue_msg {
  uint32_t code;
  uint32_t param1;
  uint32_t param2;
};

struct mqueue {
  int16_t id;
  int16_t flag;
  uint32_t capacity;
  uint32_t count;
  uint32_t high_water;
  uint32_t total;
  mqueue_msg* ring;
  mqueue_msg* ring_end;
  mqueue_msg* read;
  mqueue_msg* write;
  uint32_t senders_waiting;
  uint32_t receivers_waiting;
};

void mqueue_init();
int cre_mqueue(uint32_t capacity);
int del_mqueue(int id);
int snd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2);
int psnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2);
int fsnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2);
int isnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2);
int ipsnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2);
int ifsnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2);
int rcv_mqueue(int id, uint32_t* code, uint32_t* param1, uint32_t* param2);
int prcv_mqueue(int id, uint32_t* code, uint32_t* param1, uint32_t* param2);
// The record of a queue, for reports; null for an id that names no queue.
const mqueue* mqueue_get(int id);
