# Shortcuts over the scripts in scripts/ (which work without make too).
.PHONY: run test demo bench deb package format
run:
	scripts/run
test:
	scripts/test
demo:
	scripts/demo
bench:
	bench/measure
deb package:
	scripts/deb
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
