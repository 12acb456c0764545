from stridekit_report.cli import main

raise SystemExit(main())
