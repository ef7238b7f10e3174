# Shortcuts over the scripts in scripts/ (which work without make too).
.PHONY: run test check demo bench deb package format
run:
	scripts/run
test:
	scripts/test
check:
	scripts/test --quick
demo:
	scripts/demo
bench:
	bench/measure
deb package:
	scripts/deb
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
