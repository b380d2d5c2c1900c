/* Tree pieces of BLAKE3 that the public C API does not expose: chaining values of chunks and
 * subtrees at a given chunk counter, parents and root finalisation. Plain-hash mode only. */
#include <stdlib.h>
#include <string.h>

#include "blake3_impl.h"

void store_blake3_init(void) { (void)blake3_simd_degree(); }

static void chunk_cv_words(const uint8_t *input, size_t len, uint64_t counter, uint8_t flags,
                           int root, uint32_t cv[8]) {
  memcpy(cv, IV, 32);
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    size_t off = b * BLAKE3_BLOCK_LEN;
    size_t n = len - off < BLAKE3_BLOCK_LEN ? len - off : BLAKE3_BLOCK_LEN;
    if (len > 0) memcpy(block, input + off, n);
    uint8_t f = flags;
    if (b == 0) f |= CHUNK_START;
    if (b == blocks - 1) {
      f |= CHUNK_END;
      if (root) f |= ROOT;
    }
    blake3_compress_in_place(cv, block, (uint8_t)(len == 0 ? 0 : n), root ? 0 : counter, f);
  }
}

void store_blake3_chunk_cv(const uint8_t *input, size_t len, uint64_t counter, int root,
                           uint8_t out[32]) {
  uint32_t cv[8];
  chunk_cv_words(input, len, counter, 0, root, cv);
  store_cv_words(out, cv);
}

void store_blake3_parent_cv(const uint8_t left[32], const uint8_t right[32], int root,
                            uint8_t out[32]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, 32);
  memcpy(block + 32, right, 32);
  uint32_t cv[8];
  memcpy(cv, IV, 32);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, (uint8_t)(PARENT | (root ? ROOT : 0)));
  store_cv_words(out, cv);
}

/* One level of parents over n chaining values: neighbours pair up and are hashed many at a
 * time; an odd last one moves up unchanged. Level by level this gives BLAKE3's own tree shape
 * (the left subtree is the largest power of two below the count). Returns the new count. */
static size_t parent_level(const uint8_t *in, size_t n, uint8_t *out) {
  uint32_t key[8];
  memcpy(key, IV, 32);
  const uint8_t *ptrs[64];
  const size_t pairs = n / 2;
  for (size_t done = 0; done < pairs;) {
    const size_t batch = pairs - done < 64 ? pairs - done : 64;
    for (size_t i = 0; i < batch; ++i) ptrs[i] = in + 2 * BLAKE3_OUT_LEN * (done + i);
    blake3_hash_many(ptrs, batch, 1, key, 0, false, PARENT, 0, 0, out + BLAKE3_OUT_LEN * done);
    done += batch;
  }
  if (n % 2 != 0) memcpy(out + BLAKE3_OUT_LEN * pairs, in + 2 * BLAKE3_OUT_LEN * pairs, BLAKE3_OUT_LEN);
  return pairs + n % 2;
}

/* Chaining values of `count` whole chunks starting at chunk `counter`, many at a time. */
static void full_chunk_cvs(const uint8_t *input, size_t count, uint64_t counter, uint8_t *out) {
  uint32_t key[8];
  memcpy(key, IV, 32);
  const uint8_t *ptrs[64];
  for (size_t done = 0; done < count;) {
    const size_t batch = count - done < 64 ? count - done : 64;
    for (size_t i = 0; i < batch; ++i) ptrs[i] = input + (done + i) * BLAKE3_CHUNK_LEN;
    blake3_hash_many(ptrs, batch, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, key, counter + done, true, 0,
                     CHUNK_START, CHUNK_END, out + BLAKE3_OUT_LEN * done);
    done += batch;
  }
}

/* Reduces n >= 1 chaining values in `a` (with `b` of the same size as room) to the one of
 * their subtree. */
static void reduce(uint8_t *a, uint8_t *b, size_t n, uint8_t out[32]) {
  while (n > 1) {
    n = parent_level(a, n, b);
    uint8_t *t = a;
    a = b;
    b = t;
  }
  memcpy(out, a, 32);
}

int store_blake3_subtree_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[32]) {
  size_t chunks = len == 0 ? 1 : (len + BLAKE3_CHUNK_LEN - 1) / BLAKE3_CHUNK_LEN;
  if (chunks == 1) {
    store_blake3_chunk_cv(input, len, counter, 0, out);
    return 0;
  }
  uint8_t *cvs = (uint8_t *)malloc(2 * chunks * 32);
  if (!cvs) return -1;
  size_t full = len / BLAKE3_CHUNK_LEN;
  full_chunk_cvs(input, full, counter, cvs);
  if (full < chunks) {
    store_blake3_chunk_cv(input + full * BLAKE3_CHUNK_LEN, len - full * BLAKE3_CHUNK_LEN,
                          counter + full, 0, cvs + 32 * full);
  }
  reduce(cvs, cvs + 32 * chunks, chunks, out);
  free(cvs);
  return 0;
}

/* Groups per batch of store_blake3_subtree_cvs: 64 groups of 16 chunks keep 64 KiB of
 * chaining values. */
#define GROUPS_PER_BATCH 64

int store_blake3_subtree_cvs(const uint8_t *input, size_t len, uint64_t counter,
                             size_t group_chunks, uint8_t *out) {
  const size_t group_len = group_chunks * BLAKE3_CHUNK_LEN;
  const size_t full = len / group_len;
  if (full > 0 && group_chunks > 1) {
    const size_t room = GROUPS_PER_BATCH * group_chunks * BLAKE3_OUT_LEN;
    uint8_t *buf = (uint8_t *)malloc(2 * room);
    if (!buf) return -1;
    for (size_t g = 0; g < full; g += GROUPS_PER_BATCH) {
      const size_t groups = full - g < GROUPS_PER_BATCH ? full - g : GROUPS_PER_BATCH;
      uint8_t *a = buf, *b = buf + room;
      full_chunk_cvs(input + g * group_len, groups * group_chunks, counter + g * group_chunks, a);
      /* Every group is a power of two of chunks, so no pair crosses two groups. */
      for (size_t n = groups * group_chunks; n > groups;) {
        n = parent_level(a, n, b);
        uint8_t *t = a;
        a = b;
        b = t;
      }
      memcpy(out + BLAKE3_OUT_LEN * g, a, BLAKE3_OUT_LEN * groups);
    }
    free(buf);
  } else if (full > 0) {
    full_chunk_cvs(input, full, counter, out);
  }
  if (full * group_len < len || full == 0) {
    return store_blake3_subtree_cv(input + full * group_len, len - full * group_len,
                                   counter + full * group_chunks, out + BLAKE3_OUT_LEN * full);
  }
  return 0;
}
