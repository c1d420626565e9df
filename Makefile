# The two commands a newcomer needs on a fresh machine.
.PHONY: run test

run:
	scripts/setup
	scripts/build release
	scripts/run

test:
	scripts/setup
	scripts/test
