// Building one dedup packet from one bloc: hash it, answer "known" with a
// header alone, or compress (zlib level 1 or LZ4 behind "lz4_") when that
// does not make it larger, pad to 16 and encipher when the set asks for it,
// and name the payload as sent by its own hash.
#pragma once

#include "backup/dedup_packet.h"
#include "backup/dedup_types.h"

typedef union LZ4_stream_u LZ4_stream_t;

namespace nurak {

class AesTableCipher;
class ParamBuffersDedup;

// Fills p for the bloc buffer[0..length).  capacity is how many bytes from
// buffer on may be overwritten (the bloc's own bytes included): encryption
// works in place when the padded length fits, else in the work buffer.
// Pass capacity = length when the bytes after the bloc are still to be sent.
// A bloc whose hash is known gets code 2000000001 and no payload; a new one
// gets code `index`, and its hash joins the known set.
bool Init_Packet_For_Fast_Write(Packet_Fast_Read_Write* p, char* buffer, unsigned int length,
                                unsigned int capacity, char* work, unsigned int work_size,
                                CLIENT_OUTPUT_FLAG flags, const char* key, long long int file_size,
                                int index, ParamBuffersDedup* params, bool data, LZ4_stream_t* lz4);

// Compresses and/or enciphers p's payload.  The destination is work when it
// is large enough, else a buffer the packet owns afterwards.  data and lz4
// are carried for the callers and not used.
bool Finalize_Packet_With_Zip_And_Crypt(Packet_Fast_Read_Write* p, char* work,
                                        unsigned int work_size, bool zip, bool crypt,
                                        const char* key, bool data, LZ4_stream_t* lz4);

// The session form: the cipher built once from the key, and the
// compressor chosen by the session (lz4_state null: zlib).
bool FinalizeDedupPayload(Packet_Fast_Read_Write* p, char* work, unsigned int work_size, bool zip,
                          bool crypt, const AesTableCipher* cipher, void* lz4_state,
                          int lz4_acceleration);

}  // namespace nurak
