# Sanitizer flags (being written).
