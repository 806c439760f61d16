/*
 * libpivlog: paged, deflate-compressed and optionally encrypted log files, and masking of
 * token-like text before it is logged.
 *
 * Status codes returned by the functions that can fail:
 *   0    success
 *   1    an operating-system call failed; errno holds its error number
 *   2    an argument was refused (or the cipher's header needs exceed the page header limits)
 *   3    every file number tried is locked by another writer
 *   4    the log file reached its size limit (80 MiB); records are refused until the next day
 *   255  any other failure
 *
 * A handle is used by one thread at a time. Two handles with the same directory and name never
 * share a file: each file is locked, and a second writer takes the next file number. Files are
 * named <name>-<number>-<year>-<month>-<day>.brisalog after the UTC date of their first page.
 *
 * Masking (lumo_pivlog_desensitize_str) replaces bytes with '*' in place; the length never changes.
 * It recognises:
 *   - marked tokens: a start marker "sesstok-", "acctokn-" or "reftokn-", then anything, then an
 *     end marker "-sesx9", "-accx9" or "-refx9"; the bytes between the markers are masked (for a
 *     token of exactly 50 bytes, everything but its first 12 and last 12 bytes);
 *   - document identifiers: a type code, a region code and 22 letters or digits; all but the
 *     five-letter prefix is masked. Type codes: doc dox dcx sht shp bas bit min mix wik wiz fil
 *     fol sld slm tab tpl vid pdf. Region codes: cn us sg jp;
 *   - scattered document identifiers: 27 letters or digits starting with an upper-case letter
 *     whose bytes 4, 9, 14, 19 and 24 are lower-case letters taken from the first, second and third
 *     letters of the type codes and the first and second letters of the region codes;
 *   - object identifiers: "obcn" or "obus" followed by 20 lower-case letters or digits; the
 *     14 bytes after the prefix are masked;
 *   - user names in paths: the component after a "/Users/" or "\Users\" separator;
 *   - RS256 JSON Web Tokens: after the header "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." the
 *     payload and signature are masked.
 */
#ifndef PIVLOG_PIVLOG_H
#define PIVLOG_PIVLOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#define LUMO_PIVLOG_NOEXCEPT noexcept
#else
#define LUMO_PIVLOG_NOEXCEPT
#endif

#if defined(__GNUC__)
#define LUMO_PIVLOG_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_PIVLOG_EXPORT
#endif

/* Opaque writer handle. */
typedef struct lumo_pivlog lumo_pivlog;

/*
 * Opens (or creates) today's log file of `name` in `dir` and prepares its first page.
 * `name`: 1 to 32 ASCII letters, digits or '_'. `app_version` may be null ("0.0"); it must be
 * shorter than 256 bytes. On success stores the handle in *out_handle.
 */
LUMO_PIVLOG_EXPORT int32_t lumo_pivlog_new(const char* dir, const char* name, const char* app_version,
                                           lumo_pivlog** out_handle) LUMO_PIVLOG_NOEXCEPT;

/*
 * As lumo_pivlog_new, with every page encrypted for the reader whose X25519 public key is given
 * in standard base64 (32 bytes). `key_id` (1 to 16 bytes) is recorded after the version as
 * "<app_version>/<key_id>". With both `key_id` and `public_key` null the writer is unencrypted;
 * any other invalid combination is refused with status 2.
 */
LUMO_PIVLOG_EXPORT int32_t lumo_pivlog_encrypted_new(const char* dir, const char* name, const char* app_version,
                                                     const char* key_id, const char* public_key,
                                                     lumo_pivlog** out_handle) LUMO_PIVLOG_NOEXCEPT;

/*
 * Writes one record (at most its first 16384 bytes) dated `timestamp` (seconds since the Unix
 * epoch, UTC, within the years -9999 to 9999). lumo_pivlog_write hands the record's compressed
 * bytes to the file before it returns; lumo_pivlog_write2 may keep them until a later write or
 * flush.
 */
LUMO_PIVLOG_EXPORT int32_t lumo_pivlog_write(lumo_pivlog* handle, int64_t timestamp, const uint8_t* data,
                                             size_t len) LUMO_PIVLOG_NOEXCEPT;
LUMO_PIVLOG_EXPORT int32_t lumo_pivlog_write2(lumo_pivlog* handle, int64_t timestamp, const uint8_t* data,
                                              size_t len) LUMO_PIVLOG_NOEXCEPT;

/* Writes every pending byte to the file. */
LUMO_PIVLOG_EXPORT int32_t lumo_pivlog_flush(lumo_pivlog* handle) LUMO_PIVLOG_NOEXCEPT;

/* Flushes what was written, closes the file and releases the handle. */
LUMO_PIVLOG_EXPORT void lumo_pivlog_close(lumo_pivlog* handle) LUMO_PIVLOG_NOEXCEPT;

/* Masks sensitive substrings of the `len` bytes at `data` in place. */
LUMO_PIVLOG_EXPORT void lumo_pivlog_desensitize_str(uint8_t* data, size_t len) LUMO_PIVLOG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
