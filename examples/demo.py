"""Shows the canonical text and digest of a sample document."""

import tarnwell

sample = b'{ "work": "paint the fence", "hours": 3.0e0, "by": "\\u00e9mile", "done": true }'
print("input:            ", sample.decode())
print("canonical text:   ", tarnwell.canonicalize(sample).decode())
print("canonical digest: ", tarnwell.canonical_digest(sample))
print("build:            ", tarnwell.build_info())
