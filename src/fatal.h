// The stop every failed assertion ends in (fatal_assert, declared in
// globals.h): the assertion is logged here, then the process stops through
// the hook the top sets at start (main's orderly stop), so that the layers
// below reach it without including the top.
#pragma once

// Set once at start, before any thread runs; without it the log is flushed
// and the process exits with status 1.
extern void (*fatal_stop_hook)(int status);
