#pragma once
// NOT READY: the test sandbox is being built. See the brief in this file's history.
