// The antivirus wrapper: hands a file, or every regular file of a directory
// tree, to the antivirus engine, one file at a time under mutex_sophos.
//
// This build holds no engine: the engine call does nothing and finds
// nothing, so a scan reports every file it was given as clean.  The walk
// never follows a symbolic link, enters each directory once (device and
// inode), and passes only regular files to the engine.
#pragma once

#include <string>

namespace nurak {

struct AntivirusScan {
  unsigned files = 0;    // regular files handed to the engine
  unsigned threats = 0;  // files the engine reported (never, without one)
  bool found = false;    // the path given exists
  bool engine = false;   // an engine looked at the files
};

// Logs "Scanning %s" and "Scan done".  A threat raises the virus-found flag.
AntivirusScan ScanWithAntivirus(const std::string& path);

}  // namespace nurak
