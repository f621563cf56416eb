// The process-wide budget of buffered response bodies, as reports read it:
// what the relay of responses holds now and the most it may hold (general
// maxbuffertotal). The budget itself is kept where responses are buffered.
#pragma once

unsigned long buffer_budget_used();
unsigned long buffer_budget_total();
