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

static uint64_t left_chunks(uint64_t chunks) {
  uint64_t p = 1;
  while (p * 2 < chunks) p *= 2;
  return p;
}

static void reduce(const uint8_t *cvs, size_t n, uint8_t out[32]) {
  if (n == 1) {
    memcpy(out, cvs, 32);
    return;
  }
  size_t l = (size_t)left_chunks(n);
  uint8_t a[32], b[32];
  reduce(cvs, l, a);
  reduce(cvs + 32 * l, n - l, b);
  store_blake3_parent_cv(a, b, 0, out);
}

int store_blake3_subtree_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[32]) {
  size_t chunks = len == 0 ? 1 : (len + BLAKE3_CHUNK_LEN - 1) / BLAKE3_CHUNK_LEN;
  if (chunks == 1) {
    store_blake3_chunk_cv(input, len, counter, 0, out);
    return 0;
  }
  uint8_t *cvs = (uint8_t *)malloc(chunks * 32);
  if (!cvs) return -1;
  size_t full = len / BLAKE3_CHUNK_LEN;
  uint32_t key[8];
  memcpy(key, IV, 32);
  /* Full chunks go through the SIMD many-inputs path in batches. */
  const uint8_t *ptrs[64];
  size_t done = 0;
  while (done < full) {
    size_t batch = full - done < 64 ? full - done : 64;
    for (size_t i = 0; i < batch; ++i) ptrs[i] = input + (done + i) * BLAKE3_CHUNK_LEN;
    blake3_hash_many(ptrs, batch, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, key, counter + done, true, 0,
                     CHUNK_START, CHUNK_END, cvs + 32 * done);
    done += batch;
  }
  if (full < chunks) {
    store_blake3_chunk_cv(input + full * BLAKE3_CHUNK_LEN, len - full * BLAKE3_CHUNK_LEN,
                          counter + full, 0, cvs + 32 * full);
  }
  reduce(cvs, chunks, out);
  free(cvs);
  return 0;
}
