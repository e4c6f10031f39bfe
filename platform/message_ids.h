// Ids of the messages the library prints; their texts live in the message library.
#pragma once

#include <cstdint>

enum MessageId : uint32_t {
    MSG_LIBRARY_NOT_LOADED = 1001,   // library file name
    MSG_INTERNAL = 1005,             // text
    MSG_OUT_OF_MEMORY = 1008,        // text naming the function
    MSG_LIBRARY_LOAD_FAILED = 1012,  // library file name, system error
    MSG_TEXT = 1025,                 // free text
    MSG_ABANDONED = 1030,            // object name
    MSG_WAIT_TIMEOUT = 1031,         // object name
    MSG_WAIT_FAILED = 1032,          // object name, system error
    MSG_RELEASE_FAILED = 1033,       // object name, system error
    MSG_FILE_CREATE = 1200,          // file name, number (1200..1212 even ids)
    MSG_FILE_OPEN = 1202,
    MSG_FILE_READ = 1204,
    MSG_FILE_WRITE = 1206,
    MSG_FILE_SEEK = 1208,
    MSG_FILE_CLOSE = 1210,
    MSG_FILE_DELETE = 1212,
    MSG_SOURCE_NOT_FOUND = 1252,
    MSG_SOURCE_NO_MEMORY = 1253,
    MSG_SOURCE_ERROR = 1254,
    MSG_WALK_NOT_FOUND = 1255,
    MSG_WALK_NO_MEMORY = 1256,
    MSG_WALK_ERROR = 1257,
    MSG_WALK_ACCESS_DENIED = 1258,
    MSG_SOURCE_ACCESS_DENIED = 1259,
    MSG_IMAGE_DEVICE = 1300,         // operation text, driver error text
    MSG_IMAGE_OP_FIRST = 1340,       // operation texts 1340..1382
    MSG_IMAGE_OP_LAST = 1382,
    MSG_VERIFY_WRONG_DATA = 2153,    // text, sector
    MSG_VERIFY_FAILED = 2155,        // text, sector
    MSG_AUDIO_FORMAT = 2400,         // file name
    MSG_AUDIO_KIND_1 = 2402,
    MSG_AUDIO_KIND_2 = 2404,
    MSG_WORD_1 = 3110,
    MSG_WORD_2 = 3111,
    MSG_DRIVE_FAILURE = 3274,        // driver error text
    MSG_FILE_NAME = 7000,            // file name
    MSG_FILE_NAMES = 7001,           // two file names
    MSG_BAD_IDENTIFIER = 7002,
    MSG_TOO_DEEP = 7003,             // name of a directory nested too deep
    MSG_DIR_NOT_FILE = 7004,
    MSG_FILE_NOT_DIR = 7005,
    MSG_OBJECT_ADDED = 7010,         // name, loaded word, text (wide)
};

enum MessageLevel : uint32_t {
    LEVEL_INFO = 0,
    LEVEL_WARNING = 1,
    LEVEL_ERROR = 2,
    LEVEL_PANIC = 3,
};
